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

# The page's console messages. A resource outside the site that could not
# be loaded is left out: the template's libraries on CDNs without the
# network, and the MathJax that Debian's pkgdown points at on the local
# disk, which a page read from file:// may not load. Everything else counts:
# uncaught errors, warnings, logs, and files of the site that failed to load.
console_errors <- function(stderr, site) {
  messages <- grep(":CONSOLE", stderr, value = TRUE)
  if (length(messages) == 0) {
    return(character())
  }
  body <- sub("\", source: .*$", "", messages)
  source <- ifelse(grepl("\", source: ", messages),
    sub("^.*\", source: ([^ ]+).*$", "\\1", messages), ""
  )
  resource <- ifelse(grepl("(https?|file)://", body),
    sub("^.*?((https?|file)://[^' \"]+).*$", "\\1", body, perl = TRUE), source
  )
  load_failure <- grepl(
    "Failed to load resource|blocked by CORS policy|Not allowed to load local resource|net::ERR_",
    body
  )
  outside <- !startsWith(resource, file_url(site))
  messages[!(load_failure & outside)]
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
  expect_page_has(run$stdout, "href=\"reference/index.html\"")
  expect_page_has(run$stdout, "query_files(")
  expect_equal(console_errors(run$stderr, site), character())

  shot <- screenshot("index.html", "index")
  expect_equal(shot$run$status, 0L)
  expect_true(file.exists(shot$file))
  expect_equal(console_errors(shot$run$stderr, site), character())

  reference <- run_chromium(file_url(file.path(site, "reference", "index.html")), "--dump-dom")
  for (topic in c("parser_new", "query_files", "highlight", "parse_document", "saving")) {
    expect_page_has(reference$stdout, paste0(">", topic))
  }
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

test_that("console messages about the site's own files count, others' failed loads do not", {
  site <- file.path(tempfile(), "site")
  dir.create(site, recursive = TRUE)
  on.exit(unlink(dirname(site), recursive = TRUE))
  at <- file_url(site)
  stderr <- c(
    "[1:1:1216/052631.302937:INFO:CONSOLE:0] \"Access to script at 'file:///usr/share/javascript/mathjax/MathJax.js' from origin 'null' has been blocked by CORS policy: Cross origin requests are only supported for protocol schemes: http.\", source: file:///x/index.html (0)",
    "[1:1:1216/052631.302937:INFO:CONSOLE:0] \"Failed to load resource: net::ERR_NAME_NOT_RESOLVED\", source: https://cdnjs.cloudflare.com/ajax/libs/headroom/0.11.0/headroom.min.js (0)",
    paste0("[1:1:1216/052631.302937:INFO:CONSOLE:0] \"Failed to load resource: net::ERR_FILE_NOT_FOUND\", source: ", at, "/articles/plot.png (0)"),
    paste0("[1:1:1216/052631.664978:INFO:CONSOLE:2] \"Uncaught TypeError: $(...).headroom is not a function\", source: ", at, "/deps/jquery.min.js (2)"),
    "[1:1:1216/052631.302937:ERROR:dbus/bus.cc:405] Failed to connect to the bus"
  )
  expect_equal(console_errors(stderr, site), stderr[3:4])
})
