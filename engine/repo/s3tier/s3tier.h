// The blob tier's object store on the S3-compatible client (s3lite): installed by the programs and
// tests that may attach or read a repository's tier (see repo/tierstore.h).
#pragma once

namespace vexil::repo {

// Installs the S3-compatible opener as the process's tier store opener; installing it again
// changes nothing.
void InstallS3TierStore();

}  // namespace vexil::repo
