// Grammar metadata: symbols, fields and parse states of a language.
#include "quillmoss.h"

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
