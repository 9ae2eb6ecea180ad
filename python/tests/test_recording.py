"""Recording a device's traffic from Python, against the simulated controller."""

import json

import pytest

import tactorkit as tk


def test_record_writes_each_packet_and_reply_as_a_json_line(sim, kit, tmp_path):
    path = tmp_path / "session.jsonl"
    with kit.connect(sim.port) as dev:
        dev.wait_idle()
        with dev.record(path) as recording:
            dev.pulse(3, 100)
            dev.wait_idle()
        assert recording.path == str(path)
        with pytest.raises(tk.BadArgumentError):
            dev.stop_recording()  # already stopped by the with block
        assert dev.recording_dropped() == 0
    lines = [json.loads(line) for line in path.read_text().splitlines()]
    assert [line["event"] for line in lines] == ["start", "out", "in", "end"]
    out, reply = lines[1], lines[2]
    assert out["commands"][0]["name"] == "pulse" and out["commands"][0]["tactor"] == 3
    assert reply["reply"]["kind"] == "acknowledge" and reply["reply"]["command"] == 0x11
    assert bytes.fromhex(out["bytes"])[0] == 0x02
    assert out["monotonic_ns"] <= reply["monotonic_ns"]
    assert lines[-1]["dropped"] == 0
