// The secret values this program holds (its configured keys, the saved sign-in and tunnel token,
// the keys in its environment), so that a text about to leave the machine can be checked for
// them. Only the check is offered: the values themselves are never handed out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv::platform {

// Remembers a secret value for the checks below, under the name a redaction shows ("api_key");
// values shorter than 8 bytes are too likely to occur by chance and are ignored.
void remember_secret(std::string_view value, std::string_view name = "a secret of this program");

// Whether `text` holds one of the remembered values, or the value of a variable of this process's
// environment that holds a key (`*_API_KEY`, or a ZORVINTA_ variable naming a key, token,
// password or secret), or any 16 characters in a row of one after its public prefix ("sk-",
// "sk-ant-api03-"; the whole value when less is left), in any of the common disguises:
// percent-encoded to any depth ("+" read as a blank too), base64 or base64url, hex (each found
// as runs of the text and decoded, so a piece encoded at any offset is seen), backwards, or in
// other letter case. The answer never says which value.
bool holds_known_secret(std::string_view text);

// `text` with each place that holds one of those values or pieces as written (in any letter
// case, its public prefix included) replaced by "[redacted: <the secret's name>]"; nothing when
// it holds none. For what the tools hand back to the model: the program's own secrets never
// reach a conversation.
std::optional<std::string> redact_known_secrets(std::string_view text);

// Forgets every remembered value (tests).
void forget_secrets();

// Closes this process's memory to other processes of the same user: a command the model runs
// cannot read the keys from /proc/<this pid>/environ or mem, and no core file holding them is
// written on a crash. The programs this one starts are not affected. False when refused.
bool close_process_memory();

}  // namespace zv::platform
