# Shared fixtures for tests of the registered routines.

# Calls a registered routine by name, as the R layer does.
native <- function(name, ...) {
  .Call(get(name, envir = asNamespace("quillmoss")), ...)
}

json_language <- function() quillmoss.json::language()

json_parser <- function() {
  parser <- native("c_ts_parser_new")
  stopifnot(native("c_ts_parser_set_language", parser, json_language()))
  parser
}

# Parses `text` with the JSON grammar. The tree handle is returned with the
# root so that callers keep the tree alive while they use node values.
json_parse <- function(text, timeout = 0, parser = json_parser()) {
  tree <- native("c_ts_parse", parser, text, NULL, timeout)
  native("c_ts_tree_register_finalizer", tree)
  list(tree = tree, root = native("c_ts_tree_root_node", tree), text = text,
       parser = parser)
}

# A cleared handle, as R gives back one saved in a workspace.
restored <- function(handle) unserialize(serialize(handle, NULL))

# Named children of a node, following a path of 0-based indices.
json_child <- function(node, ...) {
  for (i in c(...)) node <- native("c_ts_node_named_child", node, i)
  node
}

# Under a sanitizer (whose runtime the child processes inherit through
# LD_PRELOAD) allocations go through the sanitizer's own allocator, which
# reserves its heap up front and keeps freed blocks in quarantine.
under_sanitizer <- function() {
  maps <- tryCatch(readLines("/proc/self/maps"), error = function(e) character())
  any(grepl("libclang_rt[.](asan|hwasan|msan|tsan)|lib(asan|tsan)[.]so", maps))
}
