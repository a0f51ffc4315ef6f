/*
 * Builds an account's handle: "@" and the username when it is not empty, otherwise a fallback made
 * from the phone.
 */
#include "telegram/account_identity.h"

namespace zf::telegram {

namespace {

std::optional<std::string> at_username(const Account& account) {
  if (account.username && !account.username->empty()) return "@" + *account.username;
  return std::nullopt;
}

}  // namespace

std::string monitor_account_handle(const Account& account) {
  if (auto handle = at_username(account)) return *handle;
  std::string digits;
  for (char c : account.phone.value_or(""))
    if (c >= '0' && c <= '9') digits += c;
  // Thirteen digits ending in 4321 become nine "*" and 4321; four or fewer stay unmasked, and the
  // check keeps the unsigned subtraction from wrapping.
  if (digits.size() > 4) digits = std::string(digits.size() - 4, '*') + digits.substr(digits.size() - 4);
  return "+" + digits;
}

std::string login_account_handle(const Account& account) {
  if (auto handle = at_username(account)) return *handle;
  std::string phone = account.phone.value_or("");
  if (phone.size() > 4) phone = phone.substr(phone.size() - 4);
  return "Final " + phone;
}

}  // namespace zf::telegram
