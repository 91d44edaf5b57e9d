// The file formats the platform reads with its own graphic classes. The
// units' start-up registers them before any unit of the program adds its
// own, so the registry starts with them; the finalisation takes them out.
#pragma once

void RegisterPlatformFormats();
void UnregisterPlatformFormats();
