#!/usr/bin/env python3
"""Writes the protocol's JSON Schema files (one per message) and the table of messages in
docs/protocol.md from the one table below, so the schemas, the document and the C exports they
stand for never drift apart. Run it after changing the table; the tests check the daemon knows
every operation listed here and answers nothing the schemas do not allow."""
import json
import os
import re

HERE = os.path.dirname(os.path.abspath(__file__))
DOC = os.path.join(HERE, "..", "..", "docs", "protocol.md")

INT = {"type": "integer", "minimum": -2147483648, "maximum": 2147483647}
SCALE = {"type": "number", "exclusiveMinimum": 0, "maximum": 100}
NAME = {"type": "string", "maxLength": 256}
DEVICE = {"type": "string", "maxLength": 256, "description": "the device's name"}
INT_LIST = {"type": "array", "items": INT}
ANY_RESULT = {}
COUNT = {"type": "integer"}
ARRAYS = {
    "header": {"type": "array", "items": INT, "minItems": 3, "maxItems": 3},
    "segments": INT_LIST, "actionHeaders": INT_LIST,
    "data": {"type": "array", "items": {"type": "number"}}, "locations": INT_LIST,
}
ARRAYS_RESULT = {"type": "object", "required": list(ARRAYS) + ["name", "identifier"],
                 "properties": {**ARRAYS, "name": NAME, "identifier": {"type": "string"}}}
DEVICE_ENTRY = {
    "type": "object",
    "required": ["name", "port", "state", "deviceId", "claims", "mine", "segments"],
    "properties": {
        "name": NAME, "port": {"type": "string"},
        "state": {"enum": ["connecting", "connected", "gone"]},
        "deviceId": INT, "listSize": COUNT, "firmware": {"type": "string"},
        "segments": INT_LIST, "stopReason": INT, "stopReasonName": {"type": "string"},
        "failure": {"type": "string"},
        "claims": {"type": "object", "required": ["shared", "exclusive"],
                   "properties": {"shared": COUNT, "exclusive": {"type": "boolean"}}},
        "mine": {"enum": [None, "shared", "exclusive"]},
    },
}
STATS = {k: COUNT for k in [
    "commandsQueued", "packetsWritten", "acknowledgements", "refusals", "resends",
    "queuedToWrittenP50Us", "queuedToWrittenP99Us", "queuedToWrittenMaxUs", "writtenToAckP50Us",
    "writtenToAckP99Us", "writtenToAckMaxUs", "actionsDroppedListFull", "actionsDroppedUnsent"]}
KINDS = ["reply", "state", "telemetry", "dropped", "kit", "claim", "log", "timeline", "timelineLost"]

KIND = {"oneOf": [INT, {"enum": ["pulse", "gain", "freq", "signalSource", "rampGain", "rampFreq", "wait"]}]}
COMMAND_FIELDS = ["tactor", "value", "end", "durationMs", "option", "delay"]
COLUMNS = {"type": "object", "required": ["kind"], "additionalProperties": False, "properties": {
    "kind": {"oneOf": [KIND, {"type": "array", "maxItems": 1000, "items": KIND}]},
    **{field: {"oneOf": [INT, {"type": "array", "maxItems": 1000, "items": INT}]} for field in COMMAND_FIELDS}}}

# op: (C export it stands for, required arguments, optional arguments, result, note)
OPS = {
    "Hello": ("GetVersionNumber", {}, {}, {"type": "object"}, "protocol version, kit version, devices (as the hello event)"),
    "ListDevices": ("Discover (platform 3)", {}, {}, {"type": "array", "items": DEVICE_ENTRY}, "every device, its state and claims"),
    "Claim": ("Connect", {"device": DEVICE}, {"mode": {"enum": ["shared", "exclusive"]}}, {"enum": ["shared", "exclusive"]}, "needed before commands; shared by default"),
    "Release": ("Close", {"device": DEVICE}, {}, COUNT, "also done for every claim when the client goes"),
    "Subscribe": ("the callbacks given to Connect", {}, {"events": {"type": "array", "items": {"enum": KINDS}}, "devices": {"type": "array", "items": NAME}}, {"type": "array", "items": {"enum": KINDS}}, "no events: all kinds; devices: only those"),
    "Unsubscribe": ("(callbacks set to NULL)", {}, {"events": {"type": "array", "items": {"enum": KINDS}}}, {"type": "array", "items": {"enum": KINDS}}, ""),
    "Pulse": ("Pulse", {"device": DEVICE, "tactor": INT, "durationMs": INT}, {"delay": INT}, COUNT, "group A"),
    "ChangeGain": ("ChangeGain", {"device": DEVICE, "tactor": INT, "gain": INT}, {"delay": INT}, COUNT, "group A"),
    "ChangeFreq": ("ChangeFreq", {"device": DEVICE, "tactor": INT, "frequency": INT}, {"delay": INT}, COUNT, "group A"),
    "ChangeSigSource": ("ChangeSigSource", {"device": DEVICE, "tactor": INT, "source": INT}, {"delay": INT}, COUNT, "group A"),
    "RampGain": ("RampGain", {"device": DEVICE, "tactor": INT, "gainStart": INT, "gainEnd": INT, "durationMs": INT}, {"option": INT, "delay": INT}, COUNT, "group A"),
    "RampFreq": ("RampFreq", {"device": DEVICE, "tactor": INT, "freqStart": INT, "freqEnd": INT, "durationMs": INT}, {"option": INT, "delay": INT}, COUNT, "group A"),
    "SendActionWait": ("SendActionWait", {"device": DEVICE, "waitMs": INT}, {"delay": INT}, COUNT, "group A"),
    "TactorSelfTest": ("TactorSelfTest", {"device": DEVICE}, {"delay": INT}, COUNT, "group A; result as a reply event"),
    "ReadSegmentList": ("ReadSegmentList", {"device": DEVICE}, {"delay": INT}, COUNT, "group A; result as a reply event"),
    "ReadBatteryLevel": ("ReadBatteryLevel", {"device": DEVICE}, {"delay": INT}, COUNT, "group A; result as a reply event"),
    "ReadFW": ("ReadFW", {"device": DEVICE}, {}, COUNT, "group B"),
    "Stop": ("Stop", {"device": DEVICE}, {}, COUNT, "group B"),
    "SetTactors": ("SetTactors", {"device": DEVICE, "states": {"type": "array", "items": {"type": "integer", "minimum": 0, "maximum": 255}, "minItems": 8, "maxItems": 8}}, {"delay": INT}, COUNT, "group B"),
    "SetTactorType": ("SetTactorType", {"device": DEVICE, "tactor": INT, "type": INT}, {"delay": INT}, COUNT, "group B"),
    "BeginStoreHapset": ("BeginStoreHapset", {"device": DEVICE, "slot": INT}, {}, COUNT, "group B"),
    "FinishStoreHapset": ("FinishStoreHapset", {"device": DEVICE}, {}, COUNT, "group B"),
    "PlayStoredHapset": ("PlayStoredHapset", {"device": DEVICE, "slot": INT}, {"delay": INT}, COUNT, "group B"),
    "SetFreqTimeDelay": ("SetFreqTimeDelay", {"device": DEVICE, "state": {"type": "integer", "minimum": 0, "maximum": 255}}, {}, COUNT, "group B"),
    "QueueCommands": ("QueueCommands", {"device": DEVICE, "commands": {"type": "array", "maxItems": 1000, "items": {"type": "object", "required": ["kind"], "properties": {"kind": KIND, **{field: INT for field in COMMAND_FIELDS}}}}}, {"waitMs": {"type": "integer", "minimum": 0, "maximum": 30000}}, COUNT, "answers how many were queued; with waitMs the daemon waits for room (WaitForActionCapacity) until all are queued or the time is up"),
    "QueueCommandColumns": ("QueueCommands", {"device": DEVICE, "columns": COLUMNS}, {"count": {"type": "integer", "minimum": 0, "maximum": 1000}, "waitMs": {"type": "integer", "minimum": 0, "maximum": 30000}}, COUNT, "the same block a field at a time: each field a list (all of one length) or one value for every command; count when no field is a list"),
    "WriteToBoard": ("WriteToBoard", {"device": DEVICE, "bytes": {"type": "string", "pattern": "^([0-9a-fA-F]{2}){1,1024}$"}}, {}, COUNT, "bytes in hexadecimal"),
    "GetDeviceStats": ("GetDeviceStats, GetDeviceActionsResent", {"device": DEVICE}, {}, {"type": "object", "required": list(STATS) + ["actionsResent"], "properties": {**STATS, "actionsResent": COUNT}}, "needs no claim"),
    "ResetDeviceStats": ("ResetDeviceStats", {"device": DEVICE}, {}, COUNT, ""),
    "GetActionCapacity": ("GetActionCapacity", {"device": DEVICE}, {}, COUNT, "needs no claim"),
    "WaitForActionCapacity": ("WaitForActionCapacity", {"device": DEVICE, "actions": INT, "timeoutMs": {"type": "integer", "minimum": 0, "maximum": 30000}}, {}, COUNT, "answers when there is room (or 204012)"),
    "WaitDeviceIdle": ("WaitDeviceIdle", {"device": DEVICE, "timeoutMs": {"type": "integer", "minimum": 0, "maximum": 30000}}, {}, COUNT, ""),
    "GetDeviceStopReason": ("GetDeviceStopReason", {"device": DEVICE}, {}, COUNT, ""),
    "GetTelemetryHistory": ("GetDeviceStats (once a second)", {"device": DEVICE}, {}, {"type": "array", "items": {"$ref": "tactord:telemetry-sample"}}, "the last five minutes"),
    "ListHapsets": ("GetLoadedHapsetSize, GetHapsetName, GetHapsetDuration, GetHapsetSizes", {}, {}, {"type": "array", "items": {"type": "object", "required": ["index", "name", "durationMs", "actions", "segments"], "properties": {"index": COUNT, "name": NAME, "durationMs": INT, "actions": COUNT, "segments": COUNT}}}, ""),
    "GetHapset": ("GetHapsetSizes, GetHapset", {"name": NAME}, {}, ARRAYS_RESULT, "the flat arrays"),
    "DrawHapset": ("(vibroctl draw)", {"name": NAME}, {"tactors": {"type": "integer", "minimum": 1, "maximum": 64}, "device": DEVICE}, {"type": "object", "required": ["name", "svg"], "properties": {"name": NAME, "svg": {"type": "string"}}}, "the timeline picture as SVG"),
    "ImportHapset": ("TM_AddHapsetDocumentToDatabase, LoadHapsetDatabase", {"document": {"type": ["object", "string"]}}, {}, {"type": "object", "required": ["added", "id"], "properties": {"added": COUNT, "id": {"type": "string"}}}, "a Hapset document; stored in the daemon's database"),
    "PlayHapset": ("PlayHapset", {"device": DEVICE}, {"index": INT, "name": NAME, "tactor": INT, "gainScale": SCALE, "freqScale": SCALE, "timeScale": SCALE}, COUNT, "index or name; scales default to 1"),
    "PlayHapsetToSegment": ("PlayHapsetToSegment", {"device": DEVICE, "segment": INT}, {"index": INT, "name": NAME, "tactor": INT, "gainScale": SCALE, "freqScale": SCALE, "timeScale": SCALE}, COUNT, ""),
    "CanHapsetMap": ("CanHapsetMap", {"device": DEVICE, "index": INT}, {"tactor": INT}, {"type": "boolean"}, ""),
    "RemapHapset": ("RemapHapset", {"device": DEVICE, "name": NAME}, {"tactor": INT}, ARRAYS_RESULT, ""),
    "PlayNonLoadedHapset": ("PlayNonLoadedHapset", {"device": DEVICE, **ARRAYS}, {}, COUNT, "arrays checked against the header"),
}

STAMP = {"mono": {"type": "integer"}, "real": {"type": "integer"}}
EVENTS = {
    "hello": ({"protocol": {"const": 1}, "version": {"type": "string"}, "maxRequestBytes": COUNT, "devices": {"type": "array", "items": DEVICE_ENTRY}}, ["protocol", "version", "devices"], "first message on every connection"),
    "reply": ({"bytes": {"type": "string"}, "words": {"type": "string"}, "decoded": {"type": ["object", "null"]}}, ["device", "bytes", "words", "decoded"], "every packet the controller sent (ResponseCallback, DecodeReply)"),
    "state": ({"state": {"enum": ["connected", "gone"]}, "back": {"type": "boolean"}, "deviceId": INT, "stopReason": INT, "stopReasonName": {"type": "string"}, "failure": {"type": "string"}}, ["device", "state"], "connected (back: again after gone), gone with the stop reason (ResponseCallback with NULL, GetDeviceStopReason) or the connect failure"),
    "telemetry": ({"$ref": "tactord:telemetry-sample"}, ["device"], "once a second per connected device (GetDeviceStats, GetActionCapacity)"),
    "dropped": ({"listFull": COUNT, "unsent": COUNT}, ["device", "listFull", "unsent"], "DroppedActionsCallback"),
    "kit": ({"code": INT, "name": {"type": "string"}, "text": {"type": "string"}}, ["code", "name", "text"], "an error UpdateTI reported"),
    "claim": ({"claims": DEVICE_ENTRY["properties"]["claims"]}, ["device", "claims"], "a device's claims changed"),
    "log": ({"line": {"type": "string"}, "library": {"type": "string"}, "deviceId": INT}, ["line", "library"], "one line of the kit's output (SetDrovoLogHandler)"),
    "timeline": ({"sequence": {"type": "integer", "minimum": 0}, "kind": {"enum": ["queued", "written", "acknowledged", "refused", "dropped", "replaced", "unknown"]}, "command": INT, "tactor": INT}, ["device", "sequence", "kind", "command", "tactor"], "one step of one action with both clocks of the step (SetTimeline, ReadTimeline)"),
    "timelineLost": ({"lost": COUNT, "added": COUNT}, ["device", "lost", "added"], "the device's timeline ring had no room for events (GetTimelineLost): lost in all since the timeline was last turned on, added since the last such event"),
}


def write(path, schema):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as file:
        json.dump(schema, file, indent=2)
        file.write("\n")


def main():
    base = "https://json-schema.org/draft/2020-12/schema"
    write(os.path.join(HERE, "answer.json"), {
        "$schema": base, "$id": "tactord:answer", "title": "the answer to a request",
        "type": "object", "required": ["id"],
        "properties": {"id": {"type": ["integer", "string", "null"]}, "result": {},
                       "error": {"$ref": "tactord:error"},
                       "sequences": {"type": "array", "items": {
                           "type": "object", "required": ["first", "count"],
                           "properties": {"first": {"type": "integer", "minimum": 0},
                                          "count": {"type": "integer", "minimum": 1}},
                           "additionalProperties": False}}},
        "oneOf": [{"required": ["result"]}, {"required": ["error"]}],
        "additionalProperties": False})
    write(os.path.join(HERE, "error.json"), {
        "$schema": base, "$id": "tactord:error", "title": "an error: the kit's or the daemon's code",
        "type": "object", "required": ["code", "name", "text"],
        "properties": {"code": INT, "name": {"type": "string"}, "text": {"type": "string"}},
        "additionalProperties": False})
    write(os.path.join(HERE, "telemetry-sample.json"), {
        "$schema": base, "$id": "tactord:telemetry-sample", "title": "one telemetry sample",
        "type": "object", "required": list(STATS) + ["capacity", "queueDepth", "mono", "real"],
        "properties": {**STATS, "capacity": COUNT, "queueDepth": COUNT, **STAMP}})
    for op, (export, required, optional, result, note) in OPS.items():
        properties = {"v": {"const": 1}, "id": {"type": ["integer", "string"]},
                      "op": {"const": op}, **required, **optional}
        write(os.path.join(HERE, "request", op + ".json"), {
            "$schema": base, "$id": f"tactord:request/{op}", "title": f"{op} ({export})",
            "type": "object", "required": ["id", "op", *required], "properties": properties,
            "additionalProperties": False, "x-result": result})
    for kind, (properties, required, note) in EVENTS.items():
        schema = {"$schema": base, "$id": f"tactord:event/{kind}", "title": note,
                  "type": "object", "required": ["event", "mono", "real", *required] if kind != "hello" else ["event", *required],
                  "properties": {"event": {"const": kind}, "device": NAME, **STAMP}}
        if "$ref" in properties:
            schema["allOf"] = [properties]
        else:
            schema["properties"].update(properties)
        write(os.path.join(HERE, "event", kind + ".json"), schema)

    rows = ["| message | C export | arguments (optional in brackets) | result / note |",
            "|---|---|---|---|"]
    for op, (export, required, optional, result, note) in OPS.items():
        arguments = ", ".join(list(required) + [f"[{k}]" for k in optional])
        rows.append(f"| `{op}` | {export} | {arguments} | {note} |")
    rows += ["", "| event | stands for | fields |", "|---|---|---|"]
    for kind, (properties, required, note) in EVENTS.items():
        fields = ", ".join(k for k in properties if k != "$ref") or "(see schema)"
        rows.append(f"| `{kind}` | {note} | {fields} |")
    table = "\n".join(rows)
    with open(DOC) as file:
        text = file.read()
    text = re.sub(r"<!-- table -->.*<!-- /table -->",
                  lambda _: f"<!-- table -->\n{table}\n<!-- /table -->", text, flags=re.S)
    with open(DOC, "w") as file:
        file.write(text)


if __name__ == "__main__":
    main()
