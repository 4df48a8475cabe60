// Unicode character classes shared by the interface's text editing and the search tool.
#pragma once

#include <string>
#include <string_view>

namespace zv {

// Letters (Lu, Ll, Lt, Lm, Lo) and numbers (Nd, Nl, No).
bool is_letter_or_digit(char32_t c);

// Code points a terminal draws as nothing and that no text needs to show as they are: those not
// assigned (noncharacters among them), private use and surrogates. A name or a command holding
// one reads as if it were not there.
bool draws_as_nothing(char32_t c);

// The columns one code point takes on the screen: 0, 1 or 2. The program lays text out and the
// approval card cuts its rows with this one table. Controls count one (drawn as a blank); what
// draws as nothing above counts none, as the terminal counts it. Where the program's table
// (utf8proc) and the C library's (`wcwidth`, which terminals on this system count with) give a
// code point different widths, it counts the wider, never less than one.
int column_width(char32_t c);

// Whether the two tables above give `c` different widths: a terminal may draw it either way, so
// the screen writes it at an explicit place and what follows it at theirs.
bool width_disputed(char32_t c);

// Whether the C library's table does not know `c` though the program's does (a character newer
// than it): a terminal counting with it may draw nothing there at all.
bool unknown_to_terminal(char32_t c);

// East Asian "ambiguous" width: one column or two by the terminal's own setting.
bool ambiguous_width(char32_t c);

// How the user's terminal counts the ambiguous characters above (Cyrillic, Greek, é, box parts):
// one column, as most terminals do, unless told two. `column_width` counts them so. Set once at
// start, before anything is laid out.
void set_ambiguous_wide(bool wide);
bool ambiguous_wide();
// Whether the locale the program runs in counts them two: a Chinese, Japanese or Korean one
// (LC_ALL, else LC_CTYPE, else LANG), as the C library's own tables for those locales do.
bool locale_counts_ambiguous_wide(const char* lc_all, const char* lc_ctype, const char* lang);

// Full lower-case mapping of UTF-8 text (invalid bytes are kept as they are).
std::string to_lower_full(std::string_view text);
// Full upper-case mapping of one character, which may be several characters (ß gives SS).
std::string upper_full(char32_t c);

}  // namespace zv
