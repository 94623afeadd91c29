// Private files: for a program that keeps secrets.
#pragma once

namespace base {

// From this call on, the files and directories that base/files.h's helpers make (and the modes
// WriteFileAtomic gives) lose every permission of the group and of others, whatever mode the
// caller asks for. The caller sets a umask of 077 to match, for what is made by other means.
void MakeFilesPrivate();

}  // namespace base
