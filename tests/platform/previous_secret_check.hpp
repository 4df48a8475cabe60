// The secret check as it stood before its passes were rewritten for speed (see the .cpp): the
// same calls as platform/known_secrets, over a set of values of its own.
#pragma once

#include <string>
#include <string_view>

namespace zv::previous_secret_check {

void remember_secret(std::string_view value, std::string_view name = "a secret of this program");
void forget_secrets();
bool holds_known_secret(std::string_view text);

}  // namespace zv::previous_secret_check
