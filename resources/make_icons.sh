#!/bin/sh
# Draws Lectaro's icons with ImageMagick: a row of five rounded level bars (the sound it listens to),
# the middle one in the answers' gold. Run from anywhere; writes next to this script.
#   icon.png        256 x 256, the bars on a dark rounded tile
#   icon_white.png  256 x 256, white bars on transparent (header logo)
#   icon_blue.png   256 x 256, the bars on an accent-blue disc (tray)
#   icon.ico        16, 24, 32, 48, 64, 128 and 256 pixels from icon.png
#   hicolor/NxN/org.lectaro.Lectaro.png  the desktop icon in the theme sizes
set -eu
cd "$(dirname "$0")"
S=1024 # drawn at four times the size, then scaled down for smooth edges

bars() { # $1 colour of the outer bars, $2 colour of the middle bar, $3 scale (percent of the canvas)
    awk -v s="$S" -v c="$1" -v m="$2" -v pct="$3" 'BEGIN {
        n = 5; h[0] = 0.34; h[1] = 0.64; h[2] = 0.94; h[3] = 0.58; h[4] = 0.30
        area = s * pct / 100; w = area * 0.135; gap = (area - n * w) / (n - 1)
        x0 = (s - area) / 2
        for (i = 0; i < n; i++) {
            x = x0 + i * (w + gap); hh = area * h[i]; y = (s - hh) / 2
            printf "-fill %s -draw \"roundrectangle %.1f,%.1f %.1f,%.1f %.1f,%.1f\" ", (i == 2 ? m : c), x, y, x + w, y + hh, w / 2, w / 2
        }
    }'
}

eval convert -size ${S}x${S} xc:none \
    -fill "'#11131a'" -stroke "'#2c303d'" -strokewidth 8 -draw "'roundrectangle 16,16 1007,1007 200,200'" \
    -stroke none $(bars "'#5c89ec'" "'#e7b667'" 62) -resize 256x256 PNG32:icon.png
eval convert -size ${S}x${S} xc:none $(bars white white 84) -resize 256x256 PNG32:icon_white.png
eval convert -size ${S}x${S} xc:none \
    -fill "'#5c89ec'" -draw "'circle 512,512 512,16'" \
    $(bars white "'#fff3d6'" 60) -resize 256x256 PNG32:icon_blue.png
convert icon.png -define icon:auto-resize=256,128,64,48,32,24,16 icon.ico
# The desktop's application icon in the hicolor theme's usual sizes (installed by cmake --install).
for n in 16 24 32 48 64 128 256; do
    mkdir -p hicolor/${n}x${n}
    convert icon.png -resize ${n}x${n} PNG32:hicolor/${n}x${n}/org.lectaro.Lectaro.png
done
