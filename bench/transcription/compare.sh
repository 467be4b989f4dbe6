#!/usr/bin/env bash
# Every engine on the same recordings, scored in one way: the lecture sentences spoken by flite,
# espeak-ng and the hub's piper voices, the recorded speech, and the lecture sentences of the other
# languages (languages/*.txt, espeak-ng); decoded by lectaro-service's Whisper engine (tiny and
# base, on the English recordings also with each subject's slides as its terms), faster-whisper and
# whisper.cpp (the same models, 5 beams), and pocketsphinx (English only, with and without the
# slides). Each engine runs with 2 threads pinned to a pair of cores (taskset); the pairs run side
# by side. Prints markdown tables: error rates with numbers read the same way, the same with the
# old rule (ASCII letters only), and processor time per recording.
#
#   bench/transcription/compare.sh [--build DIR] [--cores "0,1 2,3 4,5"] [--full] [--no-peers] [--pre-roll S]
#
# Every recording goes to the engines as the client sends it, from 0.32 s before its first loud
# block (run.sh --pre-roll); --pre-roll 0 gives the files as they are.
# --full uses all six flite and espeak-ng English voices instead of flite slt and espeak-ng
# en-us+klatt. What is missing is made first: the audio (cached under build/bench/transcription/
# audio), the Whisper models (`lectaro-service model fetch`), the throwaway virtual environments of
# piper-tts (/tmp/lectaro-piper) and of the peers (/tmp/peers, see peers.py) and the peers' copies
# of the models (/tmp/ct2/SIZE; the whisper.cpp files /tmp/ggml/ggml-SIZE.bin are used if present).
# Models and voices come from the hub by name; the HF_* variables of the environment are passed on.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build"
cores="0,1 2,3 4,5"
quick=--quick
peers=1
pre_roll=0.32
while (($#)); do
    case "$1" in
    --build) build=$2; shift ;;
    --cores) cores=$2; shift ;;
    --full) quick="" ;;
    --no-peers) peers=0 ;;
    --pre-roll) pre_roll=$2; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
for t in bench_whisper_manifest bench_score bench_transcription; do
    [[ -x $build/bench/transcription/$t ]] || { echo "build it first: cmake --build $build --target $t" >&2; exit 1; }
done
service="$build/service/lectaro-service"
[[ -x $service ]] || { echo "build it first: cmake --build $build --target lectaro-service" >&2; exit 1; }

export PIPER_VENV=${PIPER_VENV:-/tmp/lectaro-piper}
if [[ ! -x $PIPER_VENV/bin/piper ]]; then
    python3 -m venv "$PIPER_VENV"
    "$PIPER_VENV/bin/pip" install -q piper-tts huggingface_hub
fi
for size in tiny base; do
    "$service" model fetch "openai/whisper-$size" >/dev/null
done
peer_venv=/tmp/peers
if ((peers)); then
    if [[ ! -x $peer_venv/bin/python ]]; then
        python3 -m venv "$peer_venv"
        "$peer_venv/bin/pip" install -q faster-whisper pywhispercpp transformers torch
    fi
    for size in tiny base; do
        [[ -f /tmp/ct2/$size/model.bin ]] ||
            "$peer_venv/bin/ct2-transformers-converter" --model "openai/whisper-$size" --output_dir "/tmp/ct2/$size" \
                --quantization int8
    done
fi

out="$build/bench/transcription/compare-$$"
mkdir -p "$out"
trap 'rm -rf "$out"' EXIT
pre_roll_args=()
[[ $pre_roll == 0 ]] || pre_roll_args=(--pre-roll "$pre_roll")
"$here/run.sh" $quick --piper --languages --build "$build" "${pre_roll_args[@]}" --manifest-out "$out/all"
grep '|en$' "$out/all" >"$out/en"

bin="$build/bench/transcription"
# Our engine runs with the OpenMP spin the service sets for itself (a long spin at every barrier
# doubles its processor time on a loaded machine).
jobs=(
    "lectaro-base|env GOMP_SPINCOUNT=10000 $bin/bench_whisper_manifest --manifest $out/all --model base --hyp-out $out/lectaro-base.txt"
    "lectaro-tiny|env GOMP_SPINCOUNT=10000 $bin/bench_whisper_manifest --manifest $out/all --model tiny --hyp-out $out/lectaro-tiny.txt"
    "lectaro-base+slides|env GOMP_SPINCOUNT=10000 $bin/bench_whisper_manifest --manifest $out/en --model base --terms --hyp-out $out/lectaro-base+slides.txt"
    "lectaro-tiny+slides|env GOMP_SPINCOUNT=10000 $bin/bench_whisper_manifest --manifest $out/en --model tiny --terms --hyp-out $out/lectaro-tiny+slides.txt"
    "pocketsphinx|$bin/bench_transcription --manifest $out/en --out $out/sphinx"
)
if ((peers)); then
    for size in base tiny; do
        jobs+=("faster-whisper-$size|$peer_venv/bin/python $here/peers.py --manifest $out/all --ct2 /tmp/ct2/$size --hyp-out $out/$size")
        if [[ -f /tmp/ggml/ggml-$size.bin ]]; then
            jobs+=("whisper.cpp-$size|$peer_venv/bin/python $here/peers.py --manifest $out/all --ggml /tmp/ggml/ggml-$size.bin --hyp-out $out/$size")
        else
            echo "no /tmp/ggml/ggml-$size.bin: whisper.cpp is left out (peers.py says how the file is made)" >&2
        fi
    done
fi

# One queue per pair of cores, the jobs dealt out in turn.
read -r -a pairs <<<"$cores"
echo "load before: $(uptime)"
for p in "${!pairs[@]}"; do
    (
        for ((j = p; j < ${#jobs[@]}; j += ${#pairs[@]})); do
            name=${jobs[j]%%|*}
            # shellcheck disable=SC2086 # the command line is split into words on purpose
            taskset -c "${pairs[p]}" ${jobs[j]#*|} >"$out/$name.log" 2>&1 ||
                echo "$name failed: $(tail -n 3 "$out/$name.log")" >&2
            echo "$name done on cores ${pairs[p]} ($(uptime | sed 's/.*load/load/'))"
        done
    ) &
done
wait
echo "load after: $(uptime)"

texts=()
for name in lectaro-base lectaro-base+slides faster-whisper-base whisper.cpp-base lectaro-tiny lectaro-tiny+slides \
    faster-whisper-tiny whisper.cpp-tiny; do
    case $name in
    faster-whisper-*) f="$out/${name#faster-whisper-}-faster-whisper.txt" ;;
    whisper.cpp-*) f="$out/${name#whisper.cpp-}-whisper.cpp.txt" ;;
    *) f="$out/$name.txt" ;;
    esac
    [[ -s $f ]] && texts+=("$name=$f")
done
[[ -s $out/sphinx/general.txt ]] && texts+=("pocketsphinx=$out/sphinx/general.txt")
[[ -s $out/sphinx/context.txt ]] && texts+=("pocketsphinx+slides=$out/sphinx/context.txt")
"$bin/bench_score" --manifest "$out/all" --trn-out "$out/trn" "${texts[@]}"
"$bin/bench_score" --manifest "$out/all" --letters-only "${texts[@]}"

# NIST's scorer on the same normalised texts, all recordings together (a Chinese character counts
# as a word), as a check of the alignment above.
sclite=$(command -v sclite || echo /usr/lib/sctk/bin/sclite)
if [[ -x $sclite ]]; then
    echo
    echo "sclite (NIST SCTK), errors per reference unit over all recordings:"
    for t in "${texts[@]}"; do
        name=${t%%=*}
        err=$("$sclite" -r "$out/trn/$name.ref.trn" trn -h "$out/trn/$name.trn" trn -i spu_id -o sum stdout 2>/dev/null |
            awk -F'|' '/Sum\/Avg/ { split($4, f, " "); print f[5] "%"; exit }')
        printf '%-22s %s\n' "$name" "${err:-?}"
    done
fi
if [[ -n ${KEEP:-} ]]; then
    mkdir -p "$KEEP" && cp -r "$out"/. "$KEEP"/
fi
