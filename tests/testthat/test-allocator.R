# The allocator hooks: a runtime allocation that fails is an R error, and R
# goes on. One that fails in the middle of a parse leaves the runtime refused
# for the rest of the session, never half-updated and in use. The failure is made real in a child R process whose address space
# is capped a little above what it already uses, after it has built its
# inputs, so that the runtime's own requests are the ones refused.

test_that("a failed runtime allocation is an R error, and R goes on", {
  skip_if_not(Sys.info()[["sysname"]] == "Linux",
              "the address-space cap is set with Linux's prlimit")
  skip_if_not_installed("callr")
  prlimit <- Sys.which("prlimit")
  skip_if(prlimit == "", "prlimit (util-linux) is needed to cap the child")
  skip_if(under_sanitizer(), "a sanitizer's allocator ignores the cap")

  result <- callr::r(function(prlimit, text) {
    native <- function(name, ...) {
      .Call(get(name, envir = asNamespace("quillmoss")), ...)
    }
    parse <- function(text) {
      parser <- native("c_ts_parser_new")
      native("c_ts_parser_set_language", parser, quillmoss.json::language())
      tree <- native("c_ts_parse", parser, text, NULL, 0)
      native("c_ts_tree_register_finalizer", tree)
      list(tree = tree, root = native("c_ts_tree_root_node", tree))
    }
    failure <- function(expr) {
      tryCatch({
        expr
        "no error"
      }, error = function(e) conditionMessage(e))
    }
    kib_in_use <- function() {
      status <- readLines("/proc/self/status")
      as.numeric(gsub("[^0-9]", "", grep("^VmSize:", status, value = TRUE)))
    }

    # The stack counts against the cap too: it is grown to 2 MB first, or a
    # deeper call after the failed parse (which uses up the headroom) would
    # die of a stack that cannot grow.
    reach <- function() {
      if (Cstack_info()[["current"]] < 2e6) reach() else TRUE
    }
    reach()

    big <- parse(text)
    # Room for the child to go on once the runtime has failed: what a failed
    # parse held is never freed.
    ballast <- raw(32e6)
    invisible(gc())
    # 4 MiB of headroom: ample for R's own small allocations below, far
    # less than the s-expression of `big` (about 13 MB) or a second parse of
    # the text (over 100 MB).
    cap <- sprintf("%.0f", (kib_in_use() + 4096) * 1024)
    system2(prlimit, c(paste0("--pid=", Sys.getpid()), paste0("--as=", cap)))

    sexpr <- failure(native("c_ts_node_sexpr", big$root))
    small <- parse("[1, 2]")
    sexpr_after <- native("c_ts_node_sexpr", small$root)
    # The tree whose rendering failed is intact.
    old_tree <- native("c_ts_node_sexpr",
                       native("c_ts_node_named_child",
                              native("c_ts_node_named_child", big$root, 0),
                              99999))
    parse_failure <- failure(parse(text))
    rm(ballast)
    invisible(gc())
    system2(prlimit, c(paste0("--pid=", Sys.getpid()), "--as=unlimited"))
    list(
      sexpr = sexpr,
      sexpr_after = sexpr_after,
      old_tree = old_tree,
      parse = parse_failure,
      parse_after = failure(parse('{"a": true}')),
      old_tree_after = failure(native("c_ts_node_sexpr", small$root)),
      # Finalizers of a poisoned runtime leak rather than delete.
      collected = failure({
        rm(big, small)
        gc()
      }),
      memory = quillmoss::quillmoss_memory()[["live_bytes"]]
    )
  }, args = list(prlimit = prlimit, text = json_objects_text(100000)),
  timeout = 300)

  # A child that died gives NULL.
  expect_type(result, "list")
  expect_identical(result$sexpr, "tree-sitter: failed to allocate memory")
  expect_identical(result$sexpr_after, "(document (array (number) (number)))")
  expect_identical(
    result$old_tree,
    "(object (pair key: (string (string_content)) value: (number)) (pair key: (string (string_content)) value: (array (true) (null))))"
  )
  expect_identical(result$parse, paste(
    "tree-sitter: failed to allocate memory in the middle of an operation;",
    "the parsing runtime cannot be used again in this session: restart R"
  ))
  refused <- "the parsing runtime ran out of memory earlier in this session; restart R"
  expect_identical(result$parse_after, refused)
  expect_identical(result$old_tree_after, refused)
  expect_identical(result$collected, "no error")
  expect_gt(result$memory, 0)
})
