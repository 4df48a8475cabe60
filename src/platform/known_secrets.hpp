// The secret values this program holds (its configured keys, the saved sign-in and tunnel token,
// the keys in its environment), so that a text about to leave the machine can be checked for
// them. Only the check is offered: the values themselves are never handed out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv {
class CancelFlag;
}

namespace zv::platform {

// The value of a base64 or base64url character, -1 for any other byte.
inline int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

// Remembers a secret value for the checks below, under the name a redaction shows ("api_key");
// values shorter than 8 bytes are too likely to occur by chance and are ignored.
void remember_secret(std::string_view value, std::string_view name = "a secret of this program");
// Remembers a secret of the user's that the program holds for them (their proxy's login): checked
// and redacted as every secret is, but not the program's own (holds_program_secret), so the
// user's commands keep it wherever the user put it.
void remember_user_secret(std::string_view value, std::string_view name);

// Adds a place whose secrets may change while the program runs (a file another program writes):
// `learn` is called before every check below, remembers what is new there, and must be cheap when
// nothing changed. It runs on the checking thread; a check made from inside it does not call it.
void add_secret_source(std::function<void()> learn);

// Whether `text` holds one of the remembered values, or the value of a variable of this process's
// environment that holds a key (`*_API_KEY`, or a ZORVINTA_ variable naming a key, token,
// password or secret), or any 16 characters in a row of one after its public prefix ("sk-",
// "sk-ant-api03-"; the whole value when less is left), in any of the common disguises: in other
// letter case, backwards, in ROT13, in compatibility forms (full-width or mathematical letters)
// or with format characters between its letters (zero-width spaces and joiners, soft hyphens),
// spelled one character at a time with a blank or punctuation mark between each, and inside a run
// of base64 or base64url, base32 or base32hex, hexadecimal (also in groups of two or four digits
// with separators, as in "73:6b:2d"), percent-encoding ("%73", "%u0073"), character references
// ("&#115;", "&#x73;") or backslash escapes ("\u0073", "\x73", "\163") (a run may be wrapped over
// lines, and base64, base32 or hexadecimal written backwards) that decodes to any of these, to a
// few levels deep; a text (or a decoding) that is UTF-16 is read as its characters, and tag
// characters and the other invisible or enclosed forms of a letter count as that letter. A text the
// check cannot read to the end (a run encoded deeper than it reads, or decodings past its budget)
// may hold one: the answer is then true. The answer never says which value.
bool holds_known_secret(std::string_view text);

// holds_known_secret over the program's own secrets only: the values it remembered and its own
// secret ZORVINTA_ settings, not every key variable of its environment. What a child's
// environment is cleared of (child_env.hpp): another service's key there is the child's to use.
bool holds_program_secret(std::string_view text);
// The same over many texts with the secrets gathered once: `out[i]` for `texts[i]`.
std::vector<bool> hold_program_secrets(const std::vector<std::string_view>& texts);

// `text` with each stretch that holds_known_secret recognises replaced by "[redacted: <the
// secret's name>]": a piece with its public prefix, the whole of an encoded run whose decoding
// holds one (the lines of a run read across line breaks that the piece stands on, and the lines
// as long as those next to them), the format characters inside a stretch; line breaks inside a
// stretch stay, each line of it marked, so lines are counted alike on both texts. Nothing when it
// holds none. For what the tools hand back to the model: the program's own secrets never reach a
// conversation, and after it holds_known_secret finds nothing: the redacted text is checked again
// and what is found is taken out too, a few rounds at most; a text still holding one after them
// is replaced whole, each line by "[redacted: text that still held a secret of this program after
// it was redacted]". A run the check could not read to the end is taken out whole too, as
// "[redacted: text the secret check could not read to the end]". The cost is linear in the
// text's length. A raised `cancel` ends the reading early (Esc): the answer is then of no use.
std::optional<std::string> redact_known_secrets(std::string_view text,
                                                const CancelFlag* cancel = nullptr);

// Whether any secret is known now (none: nothing to check or take out).
bool knows_secrets();

// A number that changes whenever the set of known secrets does (a value remembered, a key
// variable set), for those who remember what they found clean.
std::uint64_t known_secrets_generation();

// The stretches redact_known_secrets replaces, in order and apart: [begin, end) of `text` and
// what stands there instead. For those who must put the secrets back where they were (an edit
// made on the redacted text); what they hold is never shown.
struct SecretStretch {
    std::size_t begin = 0, end = 0;
    std::string shown;
    std::string name;  // the secret's name, as `shown` gives it ("api_key")
};
std::vector<SecretStretch> known_secret_stretches(std::string_view text,
                                                  const CancelFlag* cancel = nullptr);

// Forgets every remembered value (tests).
void forget_secrets();

// Closes this process's memory to other processes of the same user: a command the model runs
// cannot read the keys from /proc/<this pid>/environ or mem, and no core file holding them is
// written on a crash. The programs this one starts are not affected. False when refused.
bool close_process_memory();

}  // namespace zv::platform
