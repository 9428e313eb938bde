// What the installed systemd unit lets the service see. "config check" runs outside the unit's
// sandbox, so a repository that only the sandbox hides would pass it and then end the service
// at its next start or reload.
#pragma once

#include <optional>
#include <string>

// Why the installed unit would hide `repositoryRoot` from the service, naming the setting to
// change; nothing when no unit is installed under TESSAD_ROOT or when it leaves the directory
// visible.
//
// The unit counts as installed when tessad.service exists in /etc/systemd/system,
// /lib/systemd/system or /usr/lib/systemd/system (first found is the unit, as for systemd).
// ProtectHome= is read from its [Service] section and then from each drop-in
// /etc/systemd/system/tessad.service.d/*.conf in name order, the last assignment winning and an
// empty one restoring the default (no). "yes" (or true, on, 1) hides /home, /root and /run/user;
// so does "tmpfs", which shows them empty; "read-only" and "no" leave them readable. Every path
// is taken under TESSAD_ROOT.
std::optional<std::string> HiddenByUnit(const std::string& repositoryRoot);
