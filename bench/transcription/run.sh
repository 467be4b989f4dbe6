#!/usr/bin/env bash
# The transcription benchmark: lecture sentences of five subjects spoken by flite and espeak-ng
# voices, each decoded with and without its subject's slides as the lecture text, plus recorded
# speech from pocketsphinx-testdata with a page of notes each. Prints the program's figures, then
# sclite's word error rates for the same hypotheses.
#
#   bench/transcription/run.sh [--quick] [--build DIR] [bench_transcription options...]
#
# --quick uses two voices (flite slt, espeak-ng en-us+klatt) instead of four, for sweeps of settings.
# --piper adds the hub's piper voices for English (synthesised with piper-tts from the throwaway
# virtual environment $PIPER_VENV, /tmp/lectaro-piper unless set; compare.sh makes it).
# --languages adds the lecture sentences of languages/*.txt, spoken by espeak-ng (the Whisper
# engines decode them; pocketsphinx is English only and skips them).
# --pre-roll S: each recording as the client sends it, starting S seconds (0.32: the client's 15
# quiet blocks of 1024 frames at 48 kHz) before its first loud block (a 1024-frame block at 48 kHz
# with an RMS above 500), with quiet put in front where it starts sooner: the synthetic voices
# start at their first sample, which no captured utterance does.
# --manifest-out FILE writes the recordings' manifest there and stops (for compare.sh, peers.py).
# Manifest lines: id|kind|voice|wav|slides|reference as written|language.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build"
quick=0
piper=0
languages=0
manifest_out=""
pre_roll=""
args=()
while (($#)); do
    case "$1" in
    --quick) quick=1 ;;
    --piper) piper=1 ;;
    --languages) languages=1 ;;
    --build) build=$2; shift ;;
    --manifest-out) manifest_out=$2; shift ;;
    --pre-roll) pre_roll=$2; shift ;;
    *) args+=("$1") ;;
    esac
    shift
done
bin="$build/bench/transcription/bench_transcription"
[[ -n $manifest_out || -x $bin ]] || { echo "build it first: cmake --build $build --target bench_transcription" >&2; exit 1; }
testdata=/usr/share/pocketsphinx/test/data
[[ -d $testdata ]] || { echo "pocketsphinx-testdata is missing (scripts/setup installs it)" >&2; exit 1; }

audio="$build/bench/transcription/audio"
out="$build/bench/transcription/run-$$"
mkdir -p "$audio" "$out"
trap 'rm -rf "$out"' EXIT
manifest="$out/manifest"
: >"$manifest"

flite_voices=(slt rms awb kal16)
# espeak-ng's Klatt voices: its default formant voices are beyond this acoustic model (over 100 %).
espeak_voices=(en-us+klatt en-us+klatt4)
if ((quick)); then flite_voices=(slt); espeak_voices=(en-us+klatt); fi
# The hub's piper voices that this machine's cache serves (rhasspy/piper-voices, by name).
piper_voices=()
((piper)) && piper_voices=(en_US-ljspeech-medium en_US-john-medium en_GB-cori-high)
piper_venv=${PIPER_VENV:-/tmp/lectaro-piper}
if ((piper)) && [[ ! -x $piper_venv/bin/piper ]]; then
    echo "piper-tts is missing: python3 -m venv $piper_venv && $piper_venv/bin/pip install piper-tts huggingface_hub" >&2
    exit 1
fi

# A piper voice's model file from the hub, by name (the HF_* variables are passed on as they are).
piper_model() {
    local name=$1 locale quality
    locale=${name%%-*}
    quality=${name##*-}
    local speaker=${name#*-}
    speaker=${speaker%-*}
    "$piper_venv/bin/python" - "${locale%%_*}/$locale/$speaker/$quality/$name.onnx" <<'PY'
import sys
from huggingface_hub import hf_hub_download
model = hf_hub_download("rhasspy/piper-voices", sys.argv[1])
hf_hub_download("rhasspy/piper-voices", sys.argv[1] + ".json")
print(model)
PY
}
declare -A piper_models
for v in "${piper_voices[@]}"; do
    piper_models[$v]=$(piper_model "$v") || { echo "the hub does not serve the piper voice $v" >&2; exit 1; }
done

n=0
while IFS='|' read -r subject sentence; do
    [[ -z $subject || $subject == \#* ]] && continue
    n=$((n + 1))
    ref=$sentence
    for v in "${flite_voices[@]}"; do
        f="$audio/$subject-$n-flite-$v.wav"
        if [[ ! -s $f ]]; then
            flite -voice "$v" -t "$sentence" -o "$out/tmp.wav"
            sox "$out/tmp.wav" -r 16000 -c 1 -b 16 -e signed-integer "$f"
        fi
        echo "flite-$v-$subject-$n|flite|$v|$f|$here/slides/$subject.txt|$ref|en" >>"$manifest"
    done
    for v in "${espeak_voices[@]}"; do
        f="$audio/$subject-$n-espeak-$v.wav"
        if [[ ! -s $f ]]; then
            espeak-ng -v "$v" -w "$out/tmp.wav" "$sentence"
            sox "$out/tmp.wav" -r 16000 -c 1 -b 16 -e signed-integer "$f"
        fi
        echo "espeak-$v-$subject-$n|espeak-ng|$v|$f|$here/slides/$subject.txt|$ref|en" >>"$manifest"
    done
    for v in "${piper_voices[@]}"; do
        f="$audio/$subject-$n-piper-$v.wav"
        if [[ ! -s $f ]]; then
            "$piper_venv/bin/piper" -m "${piper_models[$v]}" -f "$out/tmp.wav" <<<"$sentence" >/dev/null 2>&1 ||
                { echo "piper could not speak with $v" >&2; exit 1; }
            # piper peaks at full scale: a few samples clip in the resampling, which sox would report
            sox -V1 "$out/tmp.wav" -r 16000 -c 1 -b 16 -e signed-integer "$f"
        fi
        echo "piper-$v-$subject-$n|piper|$v|$f|$here/slides/$subject.txt|$ref|en" >>"$manifest"
    done
done <"$here/sentences.txt"

# The other languages of the service's menu: espeak-ng's voice for each; for Chinese its Mandarin voice that
# reads its own pinyin as pinyin (the plain cmn voice reads the tone digits in English).
declare -A espeak_voice=([ru]=ru [uk]=uk [de]=de [fr]=fr-fr [es]=es [pl]=pl [zh]=cmn-latn-pinyin)
if ((languages)); then
    for lang in ru uk de fr es pl zh; do
        n=0
        while IFS= read -r sentence; do
            [[ -z $sentence || $sentence == \#* ]] && continue
            n=$((n + 1))
            v=${espeak_voice[$lang]}
            f="$audio/$lang-$n-espeak-$v.wav"
            if [[ ! -s $f ]]; then
                espeak-ng -v "$v" -w "$out/tmp.wav" "$sentence"
                sox "$out/tmp.wav" -r 16000 -c 1 -b 16 -e signed-integer "$f"
            fi
            echo "$lang-espeak-$v-$n|espeak-ng|$v|$f||$sentence|$lang" >>"$manifest"
        done <"$here/languages/$lang.txt"
    done
fi

n=0
while IFS='|' read -r file notes ref; do
    [[ -z $file || $file == \#* ]] && continue
    n=$((n + 1))
    f="$audio/real-$n.wav"
    if [[ ! -s $f ]]; then
        case "$file" in
        *.raw) sox -t raw -r 16000 -e signed-integer -b 16 -c 1 "$testdata/$file" "$f" ;;
        *) sox "$testdata/$file" -r 16000 -c 1 -b 16 -e signed-integer "$f" ;;
        esac
    fi
    echo "real-$n|recorded|testdata|$f|$here/real/$notes|$ref|en" >>"$manifest"
done <"$here/real/real.txt"

if [[ -n $pre_roll ]]; then
    mkdir -p "$audio/pre-roll-$pre_roll"
    python3 - "$manifest" "$audio/pre-roll-$pre_roll" "$pre_roll" <<'PY'
import array, math, os, sys, wave
manifest, folder, pre_roll = sys.argv[1], sys.argv[2], float(sys.argv[3])
block = 1024 * 16000 // 48000  # the client's block, in 16 kHz samples
lines = []
for line in open(manifest, encoding="utf-8"):
    f = line.rstrip("\n").split("|")
    out = os.path.join(folder, os.path.basename(f[3]))
    if not os.path.exists(out):
        with wave.open(f[3]) as w:
            params, pcm = w.getparams(), array.array("h", w.readframes(w.getnframes()))
        first = next((i for i in range(0, len(pcm), block)
                      if math.sqrt(sum(x * x for x in pcm[i:i + block]) / len(pcm[i:i + block])) > 500), 0)
        start = first - int(pre_roll * 16000)
        pcm = array.array("h", [0] * -start) + pcm if start < 0 else pcm[start:]
        with wave.open(out + ".tmp", "wb") as w:
            w.setparams(params)
            w.writeframes(pcm.tobytes())
        os.replace(out + ".tmp", out)
    f[3] = out
    lines.append("|".join(f))
open(manifest, "w", encoding="utf-8").write("\n".join(lines) + "\n")
PY
fi

if [[ -n $manifest_out ]]; then
    cp "$manifest" "$manifest_out"
    exit 0
fi

"$bin" --manifest "$manifest" --out "$out" --build-text /usr/share/common-licenses/GPL-3 "${args[@]}"

sclite=$(command -v sclite || echo /usr/lib/sctk/bin/sclite)
if [[ -x $sclite ]]; then
    echo
    echo "sclite (NIST SCTK), word error rate of the same hypotheses:"
    for kind in flite espeak piper real; do
        for hyp in general context; do
            grep "($kind-" "$out/ref.trn" >"$out/ref-$kind.trn" || true
            grep "($kind-" "$out/$hyp.trn" >"$out/hyp-$kind.trn" || true
            [[ -s $out/ref-$kind.trn ]] || continue
            err=$("$sclite" -r "$out/ref-$kind.trn" trn -h "$out/hyp-$kind.trn" trn -i spu_id -o sum stdout 2>/dev/null |
                awk -F'|' '/Sum\/Avg/ { split($4, f, " "); print f[5] "%"; exit }')
            printf '%-10s %-8s %s\n' "$kind" "$hyp" "${err:-?}"
        done
    done
fi
