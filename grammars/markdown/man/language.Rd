% Written by tools/new-grammar.R: edit tools/grammar-template/ instead.
\name{language}
\alias{language}
\alias{extensions}
\title{The Markdown grammar}
\usage{
language()

extensions()
}
\value{
\code{language()}: an external pointer. \code{extensions()}: a character
vector.
}
\description{
\code{language()} returns a language handle for the 'tree-sitter'
Markdown grammar: an external pointer to the grammar's static
\code{TSLanguage} record, to be given to 'quillmoss'. The record lives as
long as the R process, so the handle needs no finalizer.

\code{extensions()} gives the file name extensions, without the dot and
with their case, of files written in the language, so that a tool walking
a directory can choose a grammar for each file. The same list is the
\code{Config/quillmoss/extensions} field of the package's DESCRIPTION
(space-separated), which such a tool can read with
\code{utils::packageDescription()} without loading the package.
}
\examples{
language()
extensions()
}
