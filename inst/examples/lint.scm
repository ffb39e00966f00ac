; Four lint rules as tree-sitter queries for the R grammar. Each capture is
; named after the lintr linter that finds the same pattern.

; 1:length(x), 1:nrow(x), length(x):1, seq(length(x)), ...: wrong when the
; length is 0, where seq_along() and seq_len() give no values.
((binary_operator
   lhs: [(float) (integer)] @_one
   operator: ":"
   rhs: [(call function: (identifier) @_fun)
         (subset function: (call function: (identifier) @_fun))
         (parenthesized_expression body: (call function: (identifier) @_fun))]) @seq_linter
 (#any-of? @_one "1" "1L")
 (#any-of? @_fun "length" "n" "nrow" "ncol" "NROW" "NCOL" "dim"))
((binary_operator
   lhs: (call function: (identifier) @_fun)
   operator: ":"
   rhs: [(float) (integer)] @_one) @seq_linter
 (#any-of? @_one "1" "1L")
 (#any-of? @_fun "length" "n" "nrow" "ncol" "NROW" "NCOL" "dim"))
((call
   function: (identifier) @_seq
   arguments: (arguments . (argument value: (call function: (identifier) @_fun)) .)) @seq_linter
 (#eq? @_seq "seq")
 (#any-of? @_fun "length" "n" "nrow" "ncol" "NROW" "NCOL" "dim"))

; T and F as symbols: variables that anyone may redefine, not TRUE and FALSE.
((identifier) @T_and_F_symbol_linter
 (#any-of? @T_and_F_symbol_linter "T" "F"))

; x == NA is NA whatever x is.
(binary_operator lhs: (na) operator: ["==" "!="] @equals_na_linter)
(binary_operator operator: ["==" "!="] @equals_na_linter rhs: (na))

; sapply() returns a list or a vector depending on its input.
((identifier) @undesirable_function_linter
 (#eq? @undesirable_function_linter "sapply"))

; Identifiers that name something rather than stand for a value: argument
; and parameter names, and what follows $ or @. The two symbol rules above
; leave them out.
(argument name: (identifier) @name)
(parameter name: (identifier) @name)
(extract_operator rhs: (identifier) @name)
