#!/bin/sh
# Regenerates the image fixtures of the image size reader tests. Only needed to remake them; the tests
# read the committed files. Tools (Debian packages): imagemagick (convert), libimage-exiftool-perl
# (exiftool), webp (cwebp), libheif-examples (heif-enc, heif-info) and python3 (for add_irot.py
# next to this script, which puts an 'irot' box into a HEIC heif-enc made).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
convert=/usr/bin/convert

# A portrait photo as cameras store it: 4000x3000 pixels, EXIF orientation 6 (rotate 90 CW) and an
# EXIF thumbnail, which is a complete JPEG of its own inside APP1. Grey and coarse to stay small.
$convert -size 4000x3000 xc:gray50 -type Grayscale -quality 10 "$work/big.jpg"
$convert -size 160x120 gradient:white-black -quality 60 "$work/thumb.jpg"
exiftool -q -overwrite_original -Orientation#=6 "-ThumbnailImage<=$work/thumb.jpg" "$work/big.jpg"
cp "$work/big.jpg" "$here/exif_orientation6_thumbnail_4000x3000.jpg"

# Progressive (SOF2) and baseline (SOF0) JPEGs.
$convert -size 1024x768 gradient:red-blue -interlace JPEG -quality 40 "$here/progressive_1024x768.jpg"
$convert -size 333x222 gradient:green-yellow -quality 40 "$here/baseline_333x222.jpg"

# PNG.
$convert -size 1024x768 gradient:black-white -depth 8 "$here/gradient_1024x768.png"

# WebP in its three forms: lossy (VP8), lossless (VP8L), extended with alpha (VP8X).
$convert -size 301x203 gradient:red-blue "$work/rgb.png"
$convert -size 257x129 gradient:none-blue "$work/rgba.png"
cwebp -quiet -q 30 "$work/rgb.png" -o "$here/lossy_301x203.webp"
cwebp -quiet -lossless "$work/rgb.png" -o "$here/lossless_301x203.webp"
cwebp -quiet -q 30 -alpha_q 30 "$work/rgba.png" -o "$here/extended_alpha_257x129.webp"

# HEIC stored 64x48 with an 'irot' quarter turn (shown 48x64).
$convert -size 64x48 gradient:red-blue "$work/heic-source.png"
heif-enc -q 30 "$work/heic-source.png" -o "$work/plain.heic"
python3 "$here/add_irot.py" "$work/plain.heic" "$here/irot_stored_64x48.heic"
heif-info -d "$here/irot_stored_64x48.heic" | grep -A1 -E "rotation|image width" | grep -vE "^--"
