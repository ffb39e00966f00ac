# The documentation site in a real browser. `make site` builds it into
# site/ at the top of the checkout (`make test` builds it first); these tests
# open the home page and the documents vignette in headless Chromium, and
# skip where the site is not built (a tarball being checked, say) or
# Chromium is absent. Screenshots of both pages are left in
# site/screenshots/ for people to look at.

site_dir <- function() {
  dir <- Sys.getenv("QUILLMOSS_SITE", test_path("..", "..", "site"))
  if (!file.exists(file.path(dir, "index.html"))) "" else normalizePath(dir)
}

chromium <- function() {
  paths <- Sys.which(c("chromium", "chromium-browser"))
  paths <- paths[nzchar(paths)]
  if (length(paths) == 0) "" else paths[[1]]
}

skip_without_site <- function() {
  skip_on_cran()
  skip_if(!nzchar(chromium()), "Chromium is not installed")
  skip_if(!nzchar(site_dir()), "the site is not built (make site)")
}

file_url <- function(path) paste0("file://", normalizePath(path))

# One headless run on a fresh profile. `--virtual-time-budget` lets the
# page's scripts run to the end before the DOM is dumped or the screenshot
# taken. Chromium writes the page's console messages to standard error.
run_chromium <- function(url, ...) {
  profile <- tempfile("chromium-profile-")
  dir.create(profile)
  on.exit(unlink(profile, recursive = TRUE), add = TRUE)
  out <- tempfile()
  err <- tempfile()
  on.exit(unlink(c(out, err)), add = TRUE)
  status <- system2(chromium(), c(
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    paste0("--user-data-dir=", profile), "--enable-logging=stderr", "--v=0",
    "--hide-scrollbars", "--virtual-time-budget=5000", ..., shQuote(url)
  ), stdout = out, stderr = err, timeout = 120)
  list(
    status = status,
    stdout = paste(readLines(out, warn = FALSE), collapse = "\n"),
    stderr = readLines(err, warn = FALSE)
  )
}

# The page's console messages: uncaught errors, warnings, logs, and (in a
# copy made by watched_copy()) the site's files that failed to load. Every
# one counts: the site loads nothing from outside itself.
console_errors <- function(stderr, site) {
  grep(":CONSOLE", stderr, value = TRUE)
}

# Chromium logs no console message for a file that a page read from
# file:// fails to load. In this copy of the site, each page first adds a
# listener that logs one: a failed script, style sheet or image fires an
# error event that reaches the window in the capture phase.
load_watcher <- paste0(
  "<script>window.addEventListener('error', function(e) { var t = e.target; ",
  "if (t && t !== window && (t.src || t.href)) console.error('Failed to load ' + (t.src || t.href)); ",
  "}, true);</script>"
)

watched_copy <- function(site) {
  copy <- file.path(tempfile("site-"), "site")
  dir.create(copy, recursive = TRUE)
  file.copy(list.files(site, full.names = TRUE), copy, recursive = TRUE)
  for (page in list.files(copy, pattern = "[.]html$", recursive = TRUE, full.names = TRUE)) {
    html <- readLines(page, warn = FALSE, encoding = "UTF-8")
    at <- grep("<head>", html, fixed = TRUE)[1]
    if (is.na(at)) next
    html[[at]] <- sub("<head>", paste0("<head>", load_watcher), html[[at]], fixed = TRUE)
    writeLines(html, page, useBytes = TRUE)
  }
  copy
}

# The console messages of every page of a site, by page.
site_console <- function(site) {
  pages <- list.files(site, pattern = "[.]html$", recursive = TRUE)
  pages <- pages[!startsWith(pages, "screenshots/")]
  found <- lapply(pages, function(page) {
    run <- run_chromium(file_url(file.path(site, page)), "--dump-dom")
    console_errors(run$stderr, site)
  })
  names(found) <- pages
  found[lengths(found) > 0]
}

expect_page_has <- function(page, text) {
  expect(grepl(text, page, fixed = TRUE), sprintf("The page has no `%s`.", text))
}

screenshot <- function(page, name) {
  site <- site_dir()
  dir.create(file.path(site, "screenshots"), showWarnings = FALSE)
  file <- file.path(site, "screenshots", paste0(name, ".png"))
  unlink(file)
  run <- run_chromium(file_url(file.path(site, page)), "--window-size=1280,4000",
    paste0("--screenshot=", file))
  list(file = file, run = run)
}

test_that("the home page renders the README and the reference, without console errors", {
  skip_without_site()
  site <- site_dir()
  run <- run_chromium(file_url(file.path(site, "index.html")), "--dump-dom")
  expect_equal(run$status, 0L)
  expect_page_has(run$stdout, "make demo")
  # How to install comes first: the first section of the page.
  sections <- regmatches(run$stdout, gregexpr("<h2 id=\"[^\"]*\"", run$stdout))[[1]]
  expect_identical(sections[[1]], "<h2 id=\"install\"")
  expect_page_has(run$stdout, "R CMD INSTALL grammars/")
  expect_page_has(run$stdout, "href=\"reference/index.html\"")
  expect_page_has(run$stdout, "query_files(")
  expect_equal(console_errors(run$stderr, site), character())

  shot <- screenshot("index.html", "index")
  expect_equal(shot$run$status, 0L)
  expect_true(file.exists(shot$file))
  expect_equal(console_errors(shot$run$stderr, site), character())

  reference <- run_chromium(file_url(file.path(site, "reference", "index.html")), "--dump-dom")
  for (topic in c("parser_new", "query_files", "highlight", "parse_document", "saving", "languages", "with_lines")) {
    expect_page_has(reference$stdout, paste0(">", topic))
  }
  # The index leads with the functions for tasks, the low-level families after.
  first <- function(text) regexpr(text, reference$stdout, fixed = TRUE)[[1]]
  expect_lt(first(">parse_file"), first(">parser_new"))
  expect_lt(first(">query_files"), first(">node_child"))
  expect_lt(first(">highlight"), first(">cursor_new"))
  expect_equal(console_errors(reference$stderr, site), character())
})

# The theme's colours of two highlight classes, as highlight_css() writes
# them.
theme_colour <- function(class) {
  css <- highlight_css()
  rule <- regmatches(css, regexpr(paste0("\\.qm-", class, "[^{]*\\{[^}]*\\}"), css))
  hex <- sub("^.*color: *#([0-9a-fA-F]{6}).*$", "\\1", rule)
  strtoi(substring(hex, c(1, 3, 5), c(2, 4, 6)), 16L)
}

test_that("the documents vignette shows highlighted code in colour, without console errors", {
  skip_without_site()
  site <- site_dir()
  page <- file.path("articles", "documents.html")
  if (!file.exists(file.path(site, page))) {
    fail(paste("The site has no", page))
    return(invisible())
  }
  run <- run_chromium(file_url(file.path(site, page)), "--dump-dom")
  expect_equal(run$status, 0L)
  expect_equal(console_errors(run$stderr, site), character())
  # Highlighted blocks: spans of the theme's classes inside pre.quillmoss,
  # and the theme's style sheet in the page.
  blocks <- regmatches(run$stdout, gregexpr("(?s)<pre class=\"quillmoss\">.*?</pre>", run$stdout, perl = TRUE))[[1]]
  expect_gt(length(blocks), 0)
  # The first block is R code: pkgdown would colour it again its own way if
  # the block were not wrapped as highlight() wraps it.
  expect_page_has(blocks[[1]], "<span class=\"qm-keyword\">")
  expect_page_has(blocks[[1]], "<span class=\"qm-comment\">")
  expect_page_has(paste(blocks, collapse = ""), "<span class=\"qm-string\">")
  expect_page_has(run$stdout, ".qm-keyword {")

  # The rendered page holds pixels of the keyword and string colours: the
  # spans are drawn in colour, not only marked up.
  shot <- screenshot(page, "documents")
  expect_equal(shot$run$status, 0L)
  expect_equal(console_errors(shot$run$stderr, site), character())
  skip_if_not_installed("png")
  pixels <- png::readPNG(shot$file)
  rgb <- round(255 * cbind(c(pixels[, , 1]), c(pixels[, , 2]), c(pixels[, , 3])))
  near <- function(colour) sum(rowSums(abs(sweep(rgb, 2, colour))) <= 24)
  expect_gt(near(theme_colour("keyword")), 20)
  expect_gt(near(theme_colour("string")), 20)
})

test_that("every page of the site runs without a console message or a failed load", {
  skip_without_site()
  copy <- watched_copy(site_dir())
  on.exit(unlink(dirname(copy), recursive = TRUE))
  expect_identical(site_console(copy), structure(list(), names = character()))
})

test_that("the site test counts an injected script error and files that fail to load", {
  skip_without_site()
  copy <- watched_copy(site_dir())
  on.exit(unlink(dirname(copy), recursive = TRUE))
  # A test-only page with a script error and three files that are not
  # there, and the home page given one more missing file.
  writeLines(paste0(
    "<!DOCTYPE html><html><head>", load_watcher,
    "<link rel=\"stylesheet\" href=\"nothere.css\"><script src=\"missing.js\"></script></head>",
    "<body><img src=\"gone.png\"><script>window.notAFunction();</script></body></html>"
  ), file.path(copy, "injected.html"))
  index <- readLines(file.path(copy, "index.html"), warn = FALSE, encoding = "UTF-8")
  at <- grep("</body>", index, fixed = TRUE)[1]
  index[[at]] <- sub("</body>", "<script src=\"deps/absent.js\"></script></body>", index[[at]], fixed = TRUE)
  writeLines(index, file.path(copy, "index.html"), useBytes = TRUE)

  found <- site_console(copy)
  expect_setequal(names(found), c("index.html", "injected.html"))
  expect_length(found[["injected.html"]], 4)
  expect_match(found[["injected.html"]], "notAFunction is not a function", fixed = TRUE, all = FALSE)
  for (file in c("nothere.css", "missing.js", "gone.png")) {
    expect_match(found[["injected.html"]], paste0("Failed to load ", file_url(copy), "/", file),
      fixed = TRUE, all = FALSE)
  }
  expect_length(found[["index.html"]], 1)
  expect_match(found[["index.html"]], "Failed to load .*/deps/absent[.]js")
})
