#!/usr/bin/env bash
# The Windows build, checked on Linux: every source that src/CMakeLists.txt builds on Windows (the
# core, platform/win and platform/portaudio, the widgets, the entry point with its Windows files, the
# moc and resource output) is compiled with mingw-w64 against the system's Qt headers, then the
# objects are checked:
#   1. every project symbol (namespace lectaro, the resource initialisers) that an object uses is
#      defined by one of them, so the program would link;
#   2. every factory declared in platform/*.h is defined and used, so each port has a Windows
#      backend that the program actually installs.
# Sources are found when the check runs, so new files in these folders are checked without a
# reconfigure. Third-party library headers (PortAudio, SQLite, libzip, libcurl, MuPDF) come from the system
# through a folder of links to exactly those headers, never the rest of /usr/include.
set -euo pipefail

SOURCE="" WORK="" CXX="" NM="" CCACHE="" MOC="" RCC="" QT_INCLUDE=""
DEFINES=()
while (($#)); do
    case "$1" in
    --source) SOURCE=$2; shift 2 ;;
    --work) WORK=$2; shift 2 ;;
    --cxx) CXX=$2; shift 2 ;;
    --nm) NM=$2; shift 2 ;;
    --ccache) CCACHE=$2; shift 2 ;;
    --moc) MOC=$2; shift 2 ;;
    --rcc) RCC=$2; shift 2 ;;
    --qt-include) QT_INCLUDE=$2; shift 2 ;;
    -D*) DEFINES+=("$1"); shift ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done

if [[ -z "$CXX" || "$CXX" == *NOTFOUND* || -z "$NM" || "$NM" == *NOTFOUND* ]]; then
    echo "FAIL: x86_64-w64-mingw32-g++ or its nm is missing (scripts/setup installs mingw-w64)" >&2
    exit 1
fi
[[ "$CCACHE" == *NOTFOUND* ]] && CCACHE=""
# Paths under the checkouts' common folder are hashed relative, so another checkout's objects are reused.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$SOURCE")}"

SRC="$SOURCE/src"
mkdir -p "$WORK"/{obj,gen,inc}
rm -f "$WORK"/obj/*.o "$WORK"/gen/*

# Links to the third-party headers the sources include.
ln -sfn /usr/include/portaudio.h "$WORK/inc/portaudio.h"
ln -sfn /usr/include/sqlite3.h "$WORK/inc/sqlite3.h"
ln -sfn /usr/include/zip.h "$WORK/inc/zip.h"
ln -sfn /usr/include/zipconf.h "$WORK/inc/zipconf.h"
for dir in /usr/include/x86_64-linux-gnu/curl /usr/include/curl; do
    [[ -d $dir ]] && ln -sfn "$dir" "$WORK/inc/curl" && break
done
[[ -d /usr/include/mupdf ]] && ln -sfn /usr/include/mupdf "$WORK/inc/mupdf"

# The sources of the Windows build, by the rules of src/CMakeLists.txt.
mapfile -t SOURCES < <(
    {
        find "$SRC/core" "$SRC/ui" -name '*.cpp'
        find "$SRC/platform/win" "$SRC/platform/portaudio" -maxdepth 1 -name '*.cpp'
        find "$SRC/app" -maxdepth 1 -name '*.cpp' ! -name 'SignalHandoff.cpp'
    } 2>/dev/null | sort
)
mapfile -t HEADERS < <(find "$SRC/core" "$SRC/ui" "$SRC/app" "$SRC/platform/win" "$SRC/platform" -maxdepth 3 \
    -name '*.h' ! -path '*/linux/*' ! -path '*/mac/*' ! -path '*/sim/*' 2>/dev/null | sort -u)

# moc: headers with Q_OBJECT become moc_<name>.cpp; sources with Q_OBJECT get <name>.moc to include.
GENERATED=()
for header in "${HEADERS[@]}"; do
    if grep -qE '^\s*(Q_OBJECT|Q_GADGET)' "$header"; then
        out="$WORK/gen/moc_$(echo "${header#$SRC/}" | tr '/' '_' | sed 's/\.h$//').cpp"
        "$MOC" -I"$SRC" --include "$header" "$header" -o "$out"
        GENERATED+=("$out")
    fi
done
for source in "${SOURCES[@]}"; do
    if grep -qE '^\s*#include "[^"]*\.moc"' "$source"; then
        "$MOC" -I"$SRC" "$source" -o "$WORK/gen/$(basename "${source%.cpp}").moc"
    fi
done
if [[ -f "$SOURCE/resources/resources.qrc" ]]; then
    "$RCC" -name resources "$SOURCE/resources/resources.qrc" -o "$WORK/gen/qrc_resources.cpp"
    GENERATED+=("$WORK/gen/qrc_resources.cpp")
fi

QT_FLAGS=(-isystem "$QT_INCLUDE")
for module in QtCore QtGui QtWidgets QtNetwork; do
    QT_FLAGS+=(-isystem "$QT_INCLUDE/$module")
done
FLAGS=(-std=c++20 -O0 -w -c -I"$SRC" -I"$WORK/gen" -isystem "$WORK/inc" "${QT_FLAGS[@]}"
    -DUNICODE -D_UNICODE -DQT_NO_CAST_FROM_ASCII -DQT_NO_FOREACH -DQT_NO_KEYWORDS
    -DQT_CORE_LIB -DQT_GUI_LIB -DQT_WIDGETS_LIB)

compile() {
    local source=$1
    local object="$WORK/obj/$(echo "${source#"$SOURCE"/}" | tr '/' '_').o"
    local extra=()
    # The build's settings only for the files that read them: every other command line (and its
    # cache entry) stays the same whatever the settings are.
    grep -qE 'LECTARO_[A-Z_]+' "$source" && eval "extra=($DEFINES_SERIALISED)"
    if ! $CCACHE "$CXX" "${FLAGS[@]}" "${extra[@]}" "$source" -o "$object" 2>"$object.log"; then
        echo "FAIL: does not compile for Windows: ${source#"$SOURCE"/}"
        grep -E 'error' "$object.log" | head -20
        return 1
    fi
}
export -f compile
export WORK SOURCE CXX CCACHE
export FLAGS_SERIALISED DEFINES_SERIALISED
FLAGS_SERIALISED=$(printf '%q ' "${FLAGS[@]}")
DEFINES_SERIALISED=$(printf '%q ' "${DEFINES[@]}")

echo "Compiling ${#SOURCES[@]} sources and ${#GENERATED[@]} generated files with $(basename "$CXX")"
status=0
printf '%s\n' "${SOURCES[@]}" "${GENERATED[@]}" |
    xargs -P "${LECTARO_CHECK_JOBS:-2}" -I{} bash -c 'eval "FLAGS=($FLAGS_SERIALISED)"; compile "$1"' _ {} ||
    status=1
if ((status)); then
    exit 1
fi

# Symbols, demangled: "T name" for defined, "U name" for used.
"$NM" -C --defined-only "$WORK"/obj/*.o | awk '$2 ~ /^[A-Z]$/ && $2 != "U" && NF >= 3 { $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
    sort -u >"$WORK/defined.txt"
"$NM" -C -u "$WORK"/obj/*.o | awk '$1 == "U" { $1 = ""; sub(/^ /, ""); print }' | sort -u >"$WORK/used.txt"

is_project() { grep -E '(^|[^A-Za-z0-9_])lectaro::|^qInitResources_|^qCleanupResources_'; }
comm -23 <(is_project <"$WORK/used.txt" | sort -u) "$WORK/defined.txt" >"$WORK/undefined.txt" || true
if [[ -s "$WORK/undefined.txt" ]]; then
    echo "FAIL: project symbols used but defined by no object of the Windows build:"
    sed 's/^/    /' "$WORK/undefined.txt"
    status=1
fi

# Every platform factory: defined by the Windows objects and called by some part of the program.
mapfile -t FACTORIES < <(grep -ohE '\bcreate[A-Z][A-Za-z0-9]*\(' "$SRC"/platform/*.h | tr -d '(' | sort -u)
for factory in "${FACTORIES[@]}"; do
    if ! grep -qE "^lectaro::platform::$factory\(" "$WORK/defined.txt"; then
        echo "FAIL: platform::$factory has no Windows backend"
        status=1
    elif ! grep -qE "^lectaro::platform::$factory\(" "$WORK/used.txt"; then
        echo "FAIL: platform::$factory is defined for Windows but nothing in the Windows build uses it"
        status=1
    fi
done

if ((status == 0)); then
    echo "PASS: $(wc -l <"$WORK/defined.txt") symbols defined; every project symbol used is defined;" \
        "factories checked: ${FACTORIES[*]}"
fi
exit $status
