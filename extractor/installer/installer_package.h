#pragma once
// The installer mode: finds the package's payload (embedded behind the program file, or
// as "<stem>.metadata.json" and "<stem>.tar.zst" in ".installer" or beside the program),
// checks its metadata, shows progress, installs it under the per-install mutex, shows the
// outcome and starts the installed application.
//
// The mode's entry point is `installFromPackage` (declared with the other modes in
// modes.h): InstallOutcome::installed after an install, InstallOutcome::noPayload when the
// program carries no payload at all, or the install's error (with the failure-shown flag
// set when a failure page was shown). A program file that carries a valid embedded package
// installs that one; adjacent files are only looked at when it carries none.

#include "extractor/installer/modes.h"
