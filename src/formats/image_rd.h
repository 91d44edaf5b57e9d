// Unit image_rd: the Targa graphic (TQRNImage), the JPEG graphic of the
// viewer (TQRNJPEGImage) and the start-up work that comes before they are
// registered: measuring the screen's colour depth.
#pragma once

// Measures the display depth, then registers "tga", "jpg" and "jpeg".
void image_rd_Initialization();
// Unregisters the unit's graphic classes.
void image_rd_Finalization();
