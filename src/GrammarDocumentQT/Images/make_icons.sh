#!/bin/sh
# Draws the grammar editor's row and tool-bar icons (32 x 32, transparent):
# a rounded badge per element kind with a short sign of what it holds, a
# record for a structure, and the structure or element with a plus, a cross
# or an "i" for the tool bar.  Run from this folder: sh make_icons.sh
set -e
font=DejaVu-Sans-Mono-Bold

badge() { # file colour text [point size]
    convert -size 32x32 xc:none -fill "$2" -stroke "#00000060" -strokewidth 1 \
        -draw "roundrectangle 1,1 30,30 6,6" \
        -fill white -stroke none -font "$font" -pointsize "${4:-15}" -gravity center \
        -annotate +0+0 "$3" -define png:exclude-chunks=date,time "PNG32:$1"
}

badge StructureElementNumber.png "#2f6fbf" "12"
badge StructureElementString.png "#3a9a4a" "ab"
badge StructureElementBinary.png "#7a5aa8" "01"
badge StructureElementScript.png "#2a8a8a" "{}"
badge StructureElementCustom.png "#b04a8a" "fx"

# An offset: an arrow pointing on to a place further on.
convert -size 32x32 xc:none -fill "#d9822b" -stroke "#00000060" -strokewidth 1 \
    -draw "roundrectangle 1,1 30,30 6,6" \
    -stroke white -strokewidth 3 -draw "line 7,16 22,16" \
    -fill white -stroke none -draw "polygon 19,9 27,16 19,23" \
    -draw "rectangle 5,9 7,23" -define png:exclude-chunks=date,time "PNG32:StructureElementOffset.png"

# A reference: a small record with an arrow into it.
convert -size 32x32 xc:none -fill "#5a6a7a" -stroke "#00000060" -strokewidth 1 \
    -draw "roundrectangle 1,1 30,30 6,6" \
    -fill none -stroke white -strokewidth 2 -draw "rectangle 14,6 25,25" \
    -draw "line 17,12 22,12" -draw "line 17,16 22,16" -draw "line 17,20 22,20" \
    -draw "line 5,16 11,16" -fill white -stroke none -draw "polygon 9,12 14,16 9,20" \
    -define png:exclude-chunks=date,time "PNG32:StructureElementStructRef.png"

# A structure: a record of rows under a title bar.
record() { # extra draw arguments
    convert -size 32x32 xc:none -fill "#eef2f7" -stroke "#34495e" -strokewidth 2 \
        -draw "rectangle 3,4 28,27" -fill "#34495e" -stroke none -draw "rectangle 3,4 28,10" \
        -stroke "#34495e" -strokewidth 2 -draw "line 7,15 24,15" -draw "line 7,19 24,19" \
        -draw "line 7,23 24,23" "$@"
}
record -define png:exclude-chunks=date,time "PNG32:StructureElement.png"
record -fill "#2e9a3e" -stroke white -strokewidth 1 -draw "circle 24,24 24,16" \
    -stroke white -strokewidth 3 -draw "line 19,24 29,24" -draw "line 24,19 24,29" -define png:exclude-chunks=date,time "PNG32:AddStructure.png"
record -fill "#c8372d" -stroke white -strokewidth 1 -draw "circle 24,24 24,16" \
    -stroke white -strokewidth 3 -draw "line 20,20 28,28" -draw "line 28,20 20,28" -define png:exclude-chunks=date,time "PNG32:DeleteStructure.png"

# An element: one row of a record, with the cross.
convert -size 32x32 xc:none -fill "#eef2f7" -stroke "#34495e" -strokewidth 2 \
    -draw "rectangle 2,8 24,17" -stroke "#34495e" -strokewidth 2 -draw "line 6,12 20,12" \
    -fill "#c8372d" -stroke white -strokewidth 1 -draw "circle 24,24 24,16" \
    -stroke white -strokewidth 3 -draw "line 20,20 28,28" -draw "line 28,20 20,28" \
    -define png:exclude-chunks=date,time "PNG32:DeleteStructureElement.png"
