#pragma once
// The application's name as the desktop sees it. Only the name is set, never
// a display name: Qt adds a display name that was set to every window title
// on X11 and Wayland ("Digital Signing — Quorvel Virtual Printer"), and the
// boxes must carry their own titles, exactly.
namespace qv::gui {

void SetApplicationIdentity();

}  // namespace qv::gui
