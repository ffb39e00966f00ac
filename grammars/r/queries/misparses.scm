; Where the R grammar reads code otherwise than R's own parser does, for
; the constructs that it misreads without an ERROR node. This file belongs
; to quillmoss.r, not to the grammar, whose sources are built unchanged.
;
; Hexadecimal floats with a binary exponent (0x1p+53, 0x1.8p3): R reads one
; number. The grammar ends the number at the "." or the "p" and reads the
; rest as a second expression beside the first. Where expressions follow
; one another (at the top level, in braces) no ERROR node marks it.
;
; Symbols that begin like ..1 (..2dge): R reads one symbol. The grammar
; reads the ..2 of `...` and then a second expression.
;
; Both readings also arise from code that R reads as two expressions, on
; two lines: `x <- 0x1` then `p1 <- 2`, or `i <- ..1` then `x`. A match is
; the misparse only where the second capture starts at the byte where the
; first one ends; no predicate compares two captures' positions, so
; quillmoss::tree_misparses() applies that condition to the matches.
((program (_) @hex_float.number . (_) @hex_float.exponent)
  (#match? @hex_float.number "(?<![A-Za-z0-9._])0[xX][0-9a-fA-F]+$")
  (#match? @hex_float.exponent "^([.][0-9a-fA-F]*)?[pP][-+]?[0-9]"))
((braced_expression (_) @hex_float.number . (_) @hex_float.exponent)
  (#match? @hex_float.number "(?<![A-Za-z0-9._])0[xX][0-9a-fA-F]+$")
  (#match? @hex_float.exponent "^([.][0-9a-fA-F]*)?[pP][-+]?[0-9]"))
((program (_) @dots_symbol.dots . (_) @dots_symbol.rest)
  (#match? @dots_symbol.dots "(?<![A-Za-z0-9._])[.][.][0-9]+$")
  (#match? @dots_symbol.rest "^[A-Za-z._]"))
((braced_expression (_) @dots_symbol.dots . (_) @dots_symbol.rest)
  (#match? @dots_symbol.dots "(?<![A-Za-z0-9._])[.][.][0-9]+$")
  (#match? @dots_symbol.rest "^[A-Za-z._]"))

; Argument names: R reads `name = value` among a call's arguments as a named
; argument when the name is a symbol, a string or NULL. The grammar does so
; for symbols and strings, but reads NULL, and `return` (a keyword to the
; grammar, a symbol to R), as the left side of an assignment: f(NULL = 1),
; list(return = 1), f(return = , 1). With NULL and an empty value
; (switch(x, NULL = , 1)) it gives an ERROR node instead.
(argument
  value: (binary_operator lhs: [(null) (return)] @argument_name operator: "="))
