# Small documents of every grammar, with comments, fields and nesting, for
# tests that compare functions across grammars.

grammar_documents <- list(
  json = '{"a": [1, "x"], // note\n "b": {"c": null}, "d": [1 2]}',
  r = "f <- function(x, y = 2) {\n  # add\n  x + y\n}\nf(1, y = 3)[[1]]",
  python = "def f(a, b=1):\n    return a + b  # sum\n\nclass C(B):\n    x: int = 2\n",
  javascript = "const f = (a, {b}) => a + b; // add\nlet s = `t${f(1, {b: 2})}`;",
  c = "struct s { int a; int b; int c; };\nint add(int a, int b) { return a + b; }"
)

grammar_tree <- function(name) {
  skip_if_not_installed(paste0("quillmoss.", name))
  parse_text(grammar_documents[[name]], language_load(name))
}
