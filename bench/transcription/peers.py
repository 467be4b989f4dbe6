#!/usr/bin/env python3
"""Peer engines on the transcription benchmark's recordings, for comparison only.

Runs faster-whisper (CTranslate2) and whisper.cpp (through pywhispercpp) on the recordings of a
manifest written by run.sh (id|kind|voice|wav|slides|reference[|language]), with the same model
size, beam and thread count, in each recording's language; writes each engine's texts (--hyp-out
PREFIX: PREFIX-faster-whisper.txt, PREFIX-whisper.cpp.txt, "id|processor seconds|text") for
bench_score, which scores every engine in one way, and prints its processor time per recording. Never part of the product: it runs in a throwaway virtual
environment made for the benchmark (see README, "The transcription benchmark"):

    python3 -m venv /tmp/peers && /tmp/peers/bin/pip install faster-whisper pywhispercpp transformers torch
    /tmp/peers/bin/ct2-transformers-converter --model openai/whisper-base --output_dir /tmp/ct2/base --quantization int8
    taskset -c 0,1 /tmp/peers/bin/python bench/transcription/peers.py --manifest M --ct2 /tmp/ct2/base --ggml G \
        --hyp-out /tmp/base

The hub serves the OpenAI checkpoints by name; the peers' own converted copies are made from them
(ct2-transformers-converter, and a whisper.cpp model file written from the same weights), so all
engines decode the same model.
"""
import argparse, os, resource, sys, time


def samples(wav):
    import wave
    import numpy as np
    with wave.open(wav) as w:
        assert w.getframerate() == 16000 and w.getnchannels() == 1 and w.getsampwidth() == 2, wav
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768.0


def cpu():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--manifest", required=True)
    ap.add_argument("--ct2", help="CTranslate2 model folder (faster-whisper)")
    ap.add_argument("--ggml", help="whisper.cpp model file (pywhispercpp)")
    ap.add_argument("--beam", type=int, default=5)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--hyp-out", required=True, help="prefix of the files the texts are written to")
    args = ap.parse_args()
    rows = [l.rstrip("\n").split("|") for l in open(args.manifest) if l.strip() and not l.startswith("#")]
    engines = []
    if args.ct2:
        from faster_whisper import WhisperModel
        m = WhisperModel(args.ct2, device="cpu", compute_type="int8", cpu_threads=args.threads)

        def fw(wav, language):
            segs, _ = m.transcribe(wav, language=language, beam_size=args.beam, vad_filter=False)
            return " ".join(s.text for s in segs)
        engines.append(("faster-whisper", fw))
    if args.ggml:
        from pywhispercpp.model import Model
        w = Model(args.ggml, params_sampling_strategy=1 if args.beam > 1 else 0, n_threads=args.threads,
                  print_progress=False, print_realtime=False, redirect_whispercpp_logs_to=os.devnull)
        extra = {"beam_search": {"beam_size": args.beam, "patience": -1.0}} if args.beam > 1 else {}

        def wc(wav, language):
            return " ".join(s.text for s in w.transcribe(wav, language=language, **extra))
        engines.append(("whisper.cpp", wc))
    language = lambda row: row[6] if len(row) > 6 and row[6] else "en"
    for name, fn in engines:
        fn(samples(rows[0][3]), language(rows[0]))  # warm up: first-call set-up is not decoding
        total_cpu, total_wall = 0.0, 0.0
        with open(f"{args.hyp_out}-{name}.txt", "w", encoding="utf-8") as out:
            for row in rows:
                audio = samples(row[3])
                c0, t0 = cpu(), time.monotonic()
                hyp = fn(audio, language(row))
                seconds = cpu() - c0
                total_cpu += seconds
                total_wall += time.monotonic() - t0
                text = " ".join(hyp.replace("|", " ").split())
                out.write(f"{row[0]}|{seconds:.4f}|{text}\n")
        print(f"{name:22s} processor {1000 * total_cpu / len(rows):.0f} ms/recording"
              f"  wall {1000 * total_wall / len(rows):.0f} ms/recording  ({len(rows)} recordings)", flush=True)


if __name__ == "__main__":
    sys.exit(main())
