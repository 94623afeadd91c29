// The refusal of a read over a collection whose members are not all held here. Callers that can
// ask a node holding every member test for it with Is, never by its text.
#pragma once

#include "base/status.h"

namespace vexil::lake {

inline const base::Status& ErrMembersNotLocal = base::Sentinel("collection needs every member local");

}  // namespace vexil::lake
