#!/bin/sh
# Draws the three pictures of the macOS sound set-up hints (make_hint_pictures.cpp, QPainter) and
# writes them next to this script. Needs a C++ compiler and Qt 6's development files (scripts/setup).
set -eu
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
# shellcheck disable=SC2046
c++ -std=c++20 -O1 -fPIC make_hint_pictures.cpp -o "$work/make_hint_pictures" $(pkg-config --cflags --libs Qt6Gui)
QT_QPA_PLATFORM=offscreen "$work/make_hint_pictures" "$(pwd)"
