// Grammar metadata: symbols, fields and parse states of a language.
#include "quillmoss.h"

#include <cstdio>

static const TSLanguage *language_arg(SEXP language) {
  return static_cast<const TSLanguage *>(handle_addr(language, "language"));
}

SEXP c_ts_language_symbol_count(SEXP language) {
  return u32_sexp(ts_language_symbol_count(language_arg(language)));
}

SEXP c_ts_language_symbol_name(SEXP language, SEXP symbol) {
  const TSLanguage *lang = language_arg(language);
  return name_sexp(ts_language_symbol_name(lang, u16_arg(symbol)));
}

SEXP c_ts_language_symbol_for_name(SEXP language, SEXP name, SEXP named) {
  const TSLanguage *lang = language_arg(language);
  const char *string = R_CHAR(string_arg(name, "name"));
  uint32_t length = static_cast<uint32_t>(std::strlen(string));
  return u16_sexp(ts_language_symbol_for_name(lang, string, length, flag_arg(named)));
}

SEXP c_ts_language_field_count(SEXP language) {
  return u32_sexp(ts_language_field_count(language_arg(language)));
}

SEXP c_ts_language_field_name_for_id(SEXP language, SEXP id) {
  const TSLanguage *lang = language_arg(language);
  return name_sexp(ts_language_field_name_for_id(lang, u16_arg(id)));
}

SEXP c_ts_language_field_id_for_name(SEXP language, SEXP name) {
  const TSLanguage *lang = language_arg(language);
  const char *string = R_CHAR(string_arg(name, "name"));
  uint32_t length = static_cast<uint32_t>(std::strlen(string));
  return u16_sexp(ts_language_field_id_for_name(lang, string, length));
}

SEXP c_ts_language_state_count(SEXP language) {
  return u32_sexp(ts_language_state_count(language_arg(language)));
}

// The runtime indexes its parse table with both numbers unchecked, so a
// state or symbol the grammar does not have would read outside the table.
// The two error symbols are answered by the runtime before any lookup.
SEXP c_ts_language_next_state(SEXP language, SEXP state, SEXP symbol) {
  const TSLanguage *lang = language_arg(language);
  TSStateId s = u16_arg(state);
  TSSymbol sym = u16_arg(symbol);
  uint32_t state_count = ts_language_state_count(lang);
  uint32_t symbol_count = ts_language_symbol_count(lang);
  if (s >= state_count) {
    Rf_error("`state` must be a parse state below %u, not %u", state_count,
             static_cast<unsigned>(s));
  }
  bool error_symbol = sym == static_cast<TSSymbol>(-1) ||
                      sym == static_cast<TSSymbol>(-2);
  if (!error_symbol && sym >= symbol_count) {
    Rf_error("`symbol` must be a symbol below %u (or 65534, 65535), not %u",
             symbol_count, static_cast<unsigned>(sym));
  }
  return u16_sexp(ts_language_next_state(lang, s, sym));
}

SEXP c_ts_language_name(SEXP language) {
  return name_sexp(ts_language_name(language_arg(language)));
}

SEXP c_ts_language_abi_version(SEXP language) {
  return u32_sexp(ts_language_abi_version(language_arg(language)));
}

// The grammar's own semantic version as "major.minor.patch"; grammars of
// ABI versions before 15 record none.
SEXP c_ts_language_metadata(SEXP language) {
  const TSLanguageMetadata *metadata = ts_language_metadata(language_arg(language));
  if (metadata == nullptr) return Rf_ScalarString(R_NaString);
  char version[16];
  std::snprintf(version, sizeof version, "%u.%u.%u",
                static_cast<unsigned>(metadata->major_version),
                static_cast<unsigned>(metadata->minor_version),
                static_cast<unsigned>(metadata->patch_version));
  return Rf_mkString(version);
}

static SEXP symbols_sexp(const TSSymbol *symbols, uint32_t length) {
  SEXP result = PROTECT(Rf_allocVector(INTSXP, length));
  for (uint32_t i = 0; i < length; i++) INTEGER(result)[i] = symbols[i];
  UNPROTECT(1);
  return result;
}

SEXP c_ts_language_supertypes(SEXP language) {
  uint32_t length = 0;
  const TSSymbol *symbols = ts_language_supertypes(language_arg(language), &length);
  return symbols_sexp(symbols, length);
}

// The runtime reads a symbol's metadata at its index without a test; the two
// error symbols it answers itself.
static TSSymbol symbol_checked(const TSLanguage *lang, SEXP symbol) {
  TSSymbol sym = u16_arg(symbol);
  uint32_t symbol_count = ts_language_symbol_count(lang);
  bool error_symbol = sym == static_cast<TSSymbol>(-1) ||
                      sym == static_cast<TSSymbol>(-2);
  if (!error_symbol && sym >= symbol_count) {
    Rf_error("`symbol` must be a symbol below %u (or 65534, 65535), not %u",
             symbol_count, static_cast<unsigned>(sym));
  }
  return sym;
}

SEXP c_ts_language_subtypes(SEXP language, SEXP supertype) {
  const TSLanguage *lang = language_arg(language);
  TSSymbol sym = symbol_checked(lang, supertype);
  uint32_t length = 0;
  const TSSymbol *symbols = ts_language_subtypes(lang, sym, &length);
  return symbols_sexp(symbols, length);
}

SEXP c_ts_language_symbol_type(SEXP language, SEXP symbol) {
  const TSLanguage *lang = language_arg(language);
  return Rf_ScalarInteger(static_cast<int>(ts_language_symbol_type(lang, symbol_checked(lang, symbol))));
}

// The symbols valid in a parse state, in the runtime's order. The iterator
// is counted once and read once more into vectors of that length, so that
// it is released before any R allocation can fail.
static uint32_t lookahead_fill(const TSLanguage *lang, TSStateId state,
                               int *symbols, uint32_t room) {
  TSLookaheadIterator *iterator = ts_lookahead_iterator_new(lang, state);
  if (iterator == nullptr) return 0;
  uint32_t count = 0;
  while (ts_lookahead_iterator_next(iterator)) {
    if (count < room) symbols[count] = ts_lookahead_iterator_current_symbol(iterator);
    count++;
  }
  ts_lookahead_iterator_delete(iterator);
  return count;
}

SEXP c_ts_lookahead_iterator_symbols(SEXP language, SEXP state) {
  const TSLanguage *lang = language_arg(language);
  TSStateId s = u16_arg(state);
  uint32_t state_count = ts_language_state_count(lang);
  if (s >= state_count) {
    Rf_error("`state` must be a parse state below %u, not %u", state_count,
             static_cast<unsigned>(s));
  }
  uint32_t count = lookahead_fill(lang, s, nullptr, 0);
  SEXP result = PROTECT(Rf_allocVector(INTSXP, count));
  lookahead_fill(lang, s, INTEGER(result), count);
  UNPROTECT(1);
  return result;
}
