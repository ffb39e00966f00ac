\name{language}
\alias{language}
\title{The C grammar}
\usage{
language()
}
\value{
An external pointer.
}
\description{
Returns a language handle for the 'tree-sitter' C grammar: an external
pointer to the grammar's static \code{TSLanguage} record, to be given to
'quillmoss'. The record lives as long as the R process, so the handle
needs no finalizer.
}
\examples{
language()
}
