# The parsing runtime's memory, as the module counts it.

#' Memory held by the parsing runtime
#'
#' Trees, parsers, queries and cursors keep their data in memory that the
#' tree-sitter runtime allocates outside R's heap, where neither
#' [gc()] nor [object.size()] sees it: a tree of a 1 MB text can hold tens
#' of megabytes while its R object is a few hundred bytes. quillmoss counts
#' every block the runtime allocates and frees, and `quillmoss_memory()`
#' reports the counts.
#'
#' @section Collections:
#' Because R's collector cannot see that memory, a loop that parses and
#' drops large trees would let them pile up until R happened to collect for
#' reasons of its own. So each parse first compares the runtime's live bytes
#' with those after the last collection the package asked for (or lower, when
#' R's own collections freed trees since): when they have grown by more than
#' 64 MB, or by more than they were then if that is larger, the package asks
#' R for a collection before it parses: first of the objects made since R's
#' last collection (`gc(full = FALSE)`), which finds the trees a loop just
#' dropped, then a full one if that gave back less than half of the growth.
#' The collection frees the trees that are no longer referenced; trees still
#' in use are never touched. The point at which the next collection is
#' asked for is `collect_above`.
#'
#' @section Small blocks:
#' Most of a tree is small blocks, of up to 128 bytes. Where the system
#' allows it (not on Windows), these come from slabs of the package's own,
#' taken from the system 1 MiB at a time: dropping a tree and parsing the
#' next then reuses them directly, where the C library would merge and
#' split millions of small blocks again. As with the C library's memory,
#' what a dropped tree gave back stays with the R process for the next
#' parse; beyond 64 MiB of it, the system may take it back when it runs
#' short of memory (on Linux and macOS). Memory kept that way is not in
#' `live_bytes`.
#'
#' @section Running out of memory:
#' The runtime is not written to recover from a failed allocation: one that
#' fails in the middle of a parse or another operation may leave trees that
#' share parts with it half-updated. So after such a failure every quillmoss
#' function that would reach the runtime fails with "the parsing runtime ran
#' out of memory earlier in this session; restart R", and the memory the
#' runtime held is not freed; R itself goes on. Only the rendering of an
#' s-expression ([node_sexpr()]), which builds nothing but its own string,
#' fails alone and leaves the runtime usable.
#'
#' @return A named double vector:
#' * `live_bytes`: the bytes of the runtime's blocks now allocated (as the C
#'   library or the slabs size them);
#' * `peak_bytes`: the largest `live_bytes` so far in this session;
#' * `live_blocks`: the number of those blocks;
#' * `allocations`: the number of blocks allocated so far in this session;
#' * `collections`: how many collections the package has asked R for;
#' * `collect_above`: the live bytes above which the next parse asks for one.
#'
#' On platforms where the C library does not tell the size of a block, the
#' byte counts stay at 0.
#' @examplesIf requireNamespace("quillmoss.json", quietly = TRUE)
#' before <- quillmoss_memory()
#' tree <- parse_text(strrep("[1, 2, 3] ", 1000), quillmoss.json::language())
#' quillmoss_memory()[["live_bytes"]] - before[["live_bytes"]]
#' rm(tree)
#' invisible(gc())
#' quillmoss_memory()[["live_bytes"]] - before[["live_bytes"]]
#' @export
quillmoss_memory <- function() {
  .Call(c_quillmoss_memory)
}
