#!/usr/bin/python3
"""Writes golden.json: Pipecat frames serialised and parsed by the protobuf library's Python
bindings, an encoder and decoder independent of ours, on the same frames.proto compiled by protoc.
The C++ tests (tests/zintra_ridizirad/realtime_session/) decode every golden to the same case and
fields, re-encode the audio frames to the same bytes, and raise the same error for the bytes that
do not parse. Run by hand when the set changes:

    /usr/bin/python3 tests/data/pipecat/generate.py

Needs Debian 12's protobuf-compiler and python3-protobuf (3.21.12). The tests need no Python.
"""
import importlib
import json
import pathlib
import subprocess
import sys
import tempfile

from google.protobuf import message as pb_message

HERE = pathlib.Path(__file__).resolve().parent
PROTO_DIR = HERE.parents[2] / "src" / "zintra_ridizirad" / "realtime_session" / "protocol"


def load_bindings():
    out = tempfile.mkdtemp()
    subprocess.run(["protoc", f"--proto_path={PROTO_DIR}", f"--python_out={out}", "frames.proto"], check=True)
    sys.path.insert(0, out)
    return importlib.import_module("frames_pb2")


pb = load_bindings()
PCM_3200 = bytes((i * 7) & 0xFF for i in range(3200))


def describe(data):
    """What the Python bindings read from `data`: the case and the fields the session reads."""
    frame = pb.Frame()
    try:
        frame.ParseFromString(data)
    except pb_message.DecodeError as error:
        return {"error": {"type": "google.protobuf.message.DecodeError", "message": str(error)}}
    case = frame.WhichOneof("frame")
    out = {"case": case}
    if case == "text":
        out["text"] = frame.text.text
    elif case == "transcription":
        out["transcription_text"] = frame.transcription.text
    elif case == "message":
        out["message_data"] = frame.message.data
    elif case == "audio":
        audio = frame.audio
        out["audio"] = {"bytes": audio.audio.hex(), "sample_rate": audio.sample_rate,
                        "num_channels": audio.num_channels,
                        "pts": audio.pts if audio.HasField("pts") else None}
    return out


def frame_bytes(**case):
    return pb.Frame(**case).SerializeToString()


def audio_frame(pcm, sample_rate=16000, num_channels=1, **extra):
    return frame_bytes(audio=pb.AudioRawFrame(audio=pcm, sample_rate=sample_rate, num_channels=num_channels, **extra))


CASES = [
    # name, bytes, whether our encoder must give these bytes (an audio frame without id, name, pts)
    ("worked example: 4 PCM bytes at 16000 Hz mono", audio_frame(bytes([1, 2, 3, 4])), True),
    ("3200 PCM bytes", audio_frame(PCM_3200), True),
    ("stereo 48000 Hz", audio_frame(bytes(range(16)), 48000, 2), True),
    ("audio with every field at its default", frame_bytes(audio=pb.AudioRawFrame()), True),
    ("empty message", b"", False),
    ("empty interruption", frame_bytes(interruption=pb.InterruptionFrame()), False),
    ("empty text", frame_bytes(text=pb.TextFrame()), False),
    ("empty transcription", frame_bytes(transcription=pb.TranscriptionFrame()), False),
    ("empty message frame", frame_bytes(message=pb.MessageFrame()), False),
    ("pts 0 is present", frame_bytes(audio=pb.AudioRawFrame(pts=0)), False),
    ("audio with every field set", audio_frame(b"\x10\x00\xf0\xff", 24000, 1, id=7, name="mic", pts=1234567890123), False),
    ("text with every field set", frame_bytes(text=pb.TextFrame(id=1, name="llm", text="Hallo, Grüße")), False),
    ("transcription with every field set",
     frame_bytes(transcription=pb.TranscriptionFrame(id=2, name="stt", text="hello there", user_id="u-1",
                                                     timestamp="2025-01-01T00:00:00Z")), False),
    ("message with data", frame_bytes(message=pb.MessageFrame(data='{"type": "bot-ready"}')), False),
    ("interruption with every field set", frame_bytes(interruption=pb.InterruptionFrame(id=3, name="stop")), False),
    ("two cases: the last one wins", bytes.fromhex("0a002a00"), False),
    ("audio then text: the last one wins", audio_frame(b"\x01\x02") + frame_bytes(text=pb.TextFrame(text="late")), False),
    ("only a case number above 5", bytes.fromhex("3200"), False),
    # Field 9 (varint) and field 10 (length-delimited) inside the text case, field 7 in the envelope.
    ("unknown fields inside a case are skipped", bytes.fromhex("0a09") + bytes.fromhex("48051a026869520100"), False),
    ("unknown field in the envelope is skipped", bytes.fromhex("3a03616263") + frame_bytes(message=pb.MessageFrame(data="x")), False),
    ("cut inside a varint", audio_frame(bytes([1, 2, 3, 4]))[:-4], False),
    ("cut inside a length-delimited value", audio_frame(bytes([1, 2, 3, 4]))[:5], False),
    ("cut inside the case's length", bytes.fromhex("1280"), False),
    ("a case whose length runs past the end", bytes.fromhex("0a05"), False),
    ("invalid UTF-8 in a text field", bytes.fromhex("0a031a01ff"), False),
    ("a case given as a varint", bytes.fromhex("1001"), False),
]


def main():
    goldens = []
    for name, data, ours in CASES:
        entry = {"name": name, "bytes": data.hex(), "encoder_gives_these_bytes": ours}
        entry.update(describe(data))
        goldens.append(entry)
    worked = next(g for g in goldens if g["name"].startswith("worked example"))
    assert worked["bytes"] == "120b1a040102030420807d2801", worked
    big = next(g for g in goldens if g["name"] == "3200 PCM bytes")
    assert len(big["bytes"]) // 2 == 3211
    (HERE / "golden.json").write_text(json.dumps(goldens, indent=2) + "\n")


if __name__ == "__main__":
    main()
