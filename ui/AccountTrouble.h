#pragma once

#include "service/AccountHealth.h"

#include <QString>

namespace quillet {

class TMainForm;

// The reason shown beside a sick account ("" for a well one): an expired token, or a rate limit
// with the time of its reset.
QString TroubleText(const TAccountState& state);
// Signs the account Type/Name of the signed-in user in again through the network's sign-in
// dialog; the account keeps its place in the lists and its drafts. The window's pages that mark
// sick accounts are told.
void Reauthorize(TMainForm& shell, TAccount_Type type, const std::string& name);

} // namespace quillet
