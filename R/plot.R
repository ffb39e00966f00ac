# Looking at a tree: the runtime's Graphviz description, and a drawing with
# base graphics.

#' Graphviz description of a tree
#'
#' The runtime's own description of a syntax tree in the DOT language of
#' Graphviz: one graph node per node of the tree, hidden grammar rules
#' included, with tooltips that give byte ranges, parse states and error
#' costs. Render it with Graphviz (`dot -Tsvg`) or any DOT viewer; for a
#' drawing inside R, see [plot.quillmoss_tree()].
#'
#' @param tree A `quillmoss_tree`.
#' @return A single string.
#' @seealso [plot.quillmoss_tree()] to draw a tree in R.
#' @examplesIf requireNamespace("quillmoss.json", quietly = TRUE)
#' tree <- parse_text('{"a": [1, 2]}', quillmoss.json::language())
#' dot <- tree_dot(tree)
#' cat(substr(dot, 1, 300))
#' \dontrun{
#' writeLines(dot, "tree.dot") # then: dot -Tsvg tree.dot > tree.svg
#' }
#' @export
tree_dot <- function(tree) {
  check_tree(tree, call = sys.call())
  dot <- .Call(c_ts_tree_print_dot_graph, tree$handle)
  # The runtime writes the character an error stopped at as one byte, which
  # is no UTF-8 for characters beyond ASCII.
  if (!validUTF8(dot)) {
    dot <- iconv(dot, "UTF-8", "UTF-8", sub = "?")
  }
  dot
}

#' Draw a syntax tree
#'
#' Draws a tree, or the subtree of a node, with base R graphics: one box per
#' node, labelled with its type, children below their parent in document
#' order, and the field under which a child hangs written on the edge that
#' leads to it. Anonymous nodes (punctuation and keywords) are grey, `ERROR`
#' nodes and missing nodes (which the parser inserted, drawn dashed) red.
#' Named leaves show their source text under their type.
#'
#' Labels shrink to let the whole tree fit the device; past a few dozen
#' leaves they become hard to read, so a tree of more than `max_nodes` nodes
#' is refused. Plot one of its nodes instead (the subtree of a function, say),
#' or enlarge the device and raise `max_nodes`.
#'
#' @param x A `quillmoss_tree` or a `quillmoss_node`.
#' @param y Not used.
#' @param ... Not used.
#' @param max_nodes The largest number of nodes to draw.
#' @param text Show the source text of named leaves (`TRUE`) or not.
#' @return `x`, invisibly.
#' @seealso [tree_dot()] for the runtime's Graphviz description.
#' @examplesIf requireNamespace("quillmoss.json", quietly = TRUE)
#' tree <- parse_text('{"a": [1, true], "b": null}', quillmoss.json::language())
#' plot(tree)
#' plot(node_child(tree_root(tree), 1), text = FALSE)
#' @export
plot.quillmoss_tree <- function(x, y, ..., max_nodes = 100, text = TRUE) {
  call <- sys.call()
  check_tree(x, "x", call)
  plot_syntax_tree(tree_root(x), max_nodes, text, call)
  invisible(x)
}

#' @rdname plot.quillmoss_tree
#' @export
plot.quillmoss_node <- function(x, y, ..., max_nodes = 100, text = TRUE) {
  call <- sys.call()
  node <- check_node(x, "x", call)
  plot_syntax_tree(node, max_nodes, text, call)
  invisible(x)
}

plot_syntax_tree <- function(node, max_nodes, text, call) {
  if (length(max_nodes) != 1 || !is_whole(max_nodes, 1, .Machine$integer.max)) {
    abort(sprintf("`max_nodes` must be a positive whole number, not %s.", describe(max_nodes)), call)
  }
  check_flag(text, "text", call)
  count <- node_descendant_count(node)
  if (count > max_nodes) {
    abort(sprintf(
      "The tree to draw has %d nodes, more than `max_nodes` (%d): a picture that large is unreadable. Plot one of its nodes, or raise `max_nodes`.",
      count, as.integer(max_nodes)
    ), call)
  }
  nodes <- syntax_tree_nodes(node, text)

  op <- graphics::par(mar = c(0.2, 0.2, 0.2, 0.2))
  on.exit(graphics::par(op))
  graphics::plot.new()
  layout <- syntax_tree_layout(nodes)

  # One user unit is one inch of the drawing at its natural size; the scale
  # shrinks it until it fits the plot region, and never enlarges it.
  region <- graphics::par("pin")
  top <- max(layout$box_height)
  height <- layout$levels * layout$level + top
  scale <- min(1, region[[1]] / layout$width, region[[2]] / height)
  # Levels move apart into the height left over, up to twice as far.
  if (layout$levels > 0) {
    room <- (region[[2]] / scale - top) / layout$levels
    layout$level <- max(layout$level, min(2 * layout$level, room))
    height <- layout$levels * layout$level + top
  }
  layout$y <- -(nodes$depth * layout$level + top / 2)
  graphics::plot.window(
    xlim = layout$width / 2 + c(-1, 1) * region[[1]] / (2 * scale),
    ylim = -height / 2 + c(-1, 1) * region[[2]] / (2 * scale),
    xaxs = "i", yaxs = "i"
  )
  draw_syntax_tree(nodes, layout, scale)
}

# The nodes of the subtree in pre-order, walked with a cursor, with what the
# drawing needs of each.
syntax_tree_nodes <- function(node, text) {
  n <- node_descendant_count(node)
  type <- character(n)
  field <- character(n)
  named <- logical(n)
  error <- logical(n)
  missing <- logical(n)
  leaf_text <- rep(NA_character_, n)
  parent <- integer(n)
  depth <- integer(n)
  cursor <- cursor_new(node)
  path <- 0L
  i <- 0L
  repeat {
    i <- i + 1L
    current <- cursor_node(cursor)
    type[[i]] <- node_type(current)
    field[[i]] <- cursor_field_name(cursor)
    named[[i]] <- node_is_named(current)
    error[[i]] <- node_is_error(current)
    missing[[i]] <- node_is_missing(current)
    depth[[i]] <- length(path) - 1L
    parent[[i]] <- path[[length(path)]]
    if (text && named[[i]] && !missing[[i]] && node_child_count(current) == 0) {
      source <- short_text(node_text(current))
      # `true`, `null` and the like say no more than their type.
      if (source != type[[i]]) leaf_text[[i]] <- source
    }
    if (cursor_goto_first_child(cursor)) {
      path <- c(path, i)
      next
    }
    while (!cursor_goto_next_sibling(cursor)) {
      if (!cursor_goto_parent(cursor)) {
        return(new_data_frame(list(
          type = type, field = field, named = named, error = error, missing = missing,
          text = leaf_text, parent = parent, depth = depth
        )))
      }
      path <- path[-length(path)]
    }
  }
}

short_text <- function(x, width = 18) {
  x <- encodeString(x)
  if (nchar(x) > width) paste0(substr(x, 1, width - 3), "...") else x
}

# A tidy layout (after Reingold and Tilford): each subtree is laid out on
# its own, with its outline, the leftmost and rightmost extent of its boxes
# at each level below its root. Siblings are then pushed together until
# their outlines keep a gap at every level they share, so that a shallow
# subtree may sit above the deep parts of its neighbours; a parent sits above
# the middle of its first and last child.
syntax_tree_layout <- function(nodes) {
  n <- nrow(nodes)
  label_width <- graphics::strwidth(nodes$type, units = "inches")
  text_width <- ifelse(is.na(nodes$text), 0,
    graphics::strwidth(nodes$text, units = "inches", family = "mono")
  )
  em <- graphics::strwidth("M", units = "inches")
  line <- graphics::strheight("Ag", units = "inches") * 1.25
  box_width <- pmax(label_width, text_width) + 0.8 * em
  box_height <- ifelse(is.na(nodes$text), 1, 2) * line + 0.5 * line
  gap <- 0.6 * em
  children <- split(seq_len(n)[-1], nodes$parent[-1])

  offset <- numeric(n) # from the parent's centre
  left <- vector("list", n)
  right <- vector("list", n)
  for (i in rev(seq_len(n))) {
    kids <- children[[as.character(i)]]
    if (length(kids) == 0) {
      left[[i]] <- -box_width[[i]] / 2
      right[[i]] <- box_width[[i]] / 2
      next
    }
    forest_left <- left[[kids[[1]]]]
    forest_right <- right[[kids[[1]]]]
    at <- numeric(length(kids))
    for (k in seq_along(kids)[-1]) {
      kid_left <- left[[kids[[k]]]]
      kid_right <- right[[kids[[k]]]]
      shared <- seq_len(min(length(forest_right), length(kid_left)))
      at[[k]] <- max(forest_right[shared] - kid_left[shared]) + gap
      deeper <- seq_along(kid_left) > length(forest_left)
      forest_left <- c(forest_left, kid_left[deeper] + at[[k]])
      forest_right[seq_along(kid_right)] <- kid_right + at[[k]]
    }
    centre <- (at[[1]] + at[[length(at)]]) / 2
    offset[kids] <- at - centre
    left[[i]] <- c(-box_width[[i]] / 2, forest_left - centre)
    right[[i]] <- c(box_width[[i]] / 2, forest_right - centre)
  }
  x <- numeric(n)
  for (i in seq_len(n)[-1]) x[[i]] <- x[[nodes$parent[[i]]]] + offset[[i]]
  x <- x - min(x - box_width / 2) + gap
  list(
    x = x, box_width = box_width, box_height = box_height, line = line,
    width = max(x + box_width / 2) + gap, levels = max(nodes$depth),
    level = max(box_height) + 1.8 * line
  )
}

draw_syntax_tree <- function(nodes, layout, scale) {
  x <- layout$x
  y <- layout$y
  half_w <- layout$box_width / 2
  half_h <- layout$box_height / 2
  edge <- which(seq_len(nrow(nodes)) > 1)
  parent <- nodes$parent[edge]
  graphics::segments(x[parent], y[parent] - half_h[parent], x[edge], y[edge] + half_h[edge],
    col = "grey40", lwd = 1
  )

  broken <- nodes$error | nodes$missing
  border <- ifelse(broken, "red3", ifelse(nodes$named, "grey15", "grey65"))
  fill <- ifelse(broken, "#FDE8E8", ifelse(nodes$named, "#EEF3FA", "white"))
  ink <- ifelse(broken, "red3", ifelse(nodes$named, "black", "grey45"))
  graphics::rect(x - half_w, y - half_h, x + half_w, y + half_h,
    col = fill, border = border, lty = ifelse(nodes$missing, 2, 1), lwd = 1
  )
  with_text <- !is.na(nodes$text)
  line <- layout$line
  type_y <- ifelse(with_text, y + line / 2, y)
  graphics::text(x, type_y, ifelse(nodes$missing, paste("MISSING", nodes$type), nodes$type),
    col = ink, cex = scale
  )
  if (any(with_text)) {
    graphics::text(x[with_text], y[with_text] - line / 2, nodes$text[with_text],
      col = "#1F4E99", cex = scale, family = "mono"
    )
  }

  # Field names sit on their edges, on a patch of background that breaks
  # the line so that the name stays legible, nearer the child than the
  # parent, where the edges of siblings lie further apart.
  labelled <- edge[!is.na(nodes$field[edge])]
  if (length(labelled) > 0) {
    p <- nodes$parent[labelled]
    along <- 0.65
    fx <- x[p] + along * (x[labelled] - x[p])
    fy <- (y[p] - half_h[p]) + along * ((y[labelled] + half_h[labelled]) - (y[p] - half_h[p]))
    label <- nodes$field[labelled]
    cex <- 0.8 * scale
    w <- graphics::strwidth(label, cex = cex, font = 3) / 2 + 0.03
    h <- graphics::strheight(label, cex = cex, font = 3) / 2 + 0.03
    graphics::rect(fx - w, fy - h, fx + w, fy + h, col = "white", border = NA)
    graphics::text(fx, fy, label, cex = cex, font = 3, col = "grey25")
  }
}
