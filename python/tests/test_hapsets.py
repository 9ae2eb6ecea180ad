"""The Hapset database round trip through the package."""

import json
import sqlite3

import pytest

import tactorkit as tk


def test_samples_round_trip_through_a_new_database(tmp_path, kit, samples):
    path = tmp_path / "patterns.db"
    db = kit.open_database(path, create=True)
    assert db.names() == []
    names = [db.import_json(sample) for sample in samples]
    assert sorted(db.names()) == sorted(names)
    originals = {tk.Hapset.load(sample).name: tk.Hapset.load(sample) for sample in samples}

    # A fresh open reads back what was stored.
    db.kit._call("UnloadHapsets")
    assert db.names() == []
    reopened = kit.open_database(path)
    assert sorted(reopened.names()) == sorted(names)
    for name, original in originals.items():
        assert reopened.get(name) == original
        assert reopened.duration(name) > 0
        assert len(reopened.identifier(name)) == 36
    exported = reopened.export_json("heartbeat")
    assert tk.Hapset.from_json(json.loads(json.dumps(exported))) == originals["heartbeat"]

    reopened.delete("heartbeat")
    assert "heartbeat" not in reopened.names()
    kit.open_database(path)
    assert "heartbeat" not in kit.open_database(path).names()


def test_keys_in_another_letter_case_read_the_same(samples):
    document = json.loads(samples[0].read_text())
    shouted = {key.upper(): value for key, value in document.items()}
    shouted["ACTIONS"] = [{key.upper(): value for key, value in action.items()}
                          for action in document["actions"]]
    assert tk.Hapset.from_json(shouted) == tk.Hapset.from_json(document)


def test_import_replaces_a_hapset_of_the_same_name(tmp_path, kit, samples):
    db = kit.open_database(tmp_path / "p.db", create=True)
    document = json.loads(samples[0].read_text())
    db.import_json(document)
    document["actions"] = document["actions"][:1]
    db.import_json(document)
    assert db.names().count(document["name"]) == 1
    assert len(db.get(document["name"]).actions) == 1


BAD_DOCUMENTS = [
    ("no actions", {"name": "x", "timeFactor": 10, "segmentList": [[1, 4]]}),
    ("name not text", {"name": 3, "timeFactor": 10, "actions": [], "segmentList": []}),
    ("data not numbers", {"name": "x", "timeFactor": 10, "segmentList": [[1, 4]],
                          "actions": [{"startTime": 0, "actionType": 1, "data": ["loud"],
                                       "tactorLocations": [1]}]}),
]


@pytest.mark.parametrize("what,document", BAD_DOCUMENTS, ids=[b[0] for b in BAD_DOCUMENTS])
def test_documents_that_are_not_hapsets_are_refused(tmp_path, kit, what, document):
    db = kit.open_database(tmp_path / "p.db", create=True)
    with pytest.raises(tk.KitError, match="not a Hapset document"):
        db.import_json(document)
    assert db.names() == []


def test_missing_database_is_a_hapset_error(tmp_path, kit):
    with pytest.raises(tk.HapsetError) as raised:
        kit.open_database(tmp_path / "missing.db")
    assert raised.value.code == 402016


def test_files_that_are_not_hapset_databases_raise_with_the_reason(tmp_path, kit):
    notes = tmp_path / "notes.db"
    notes.write_text("notes, not a database\n" * 20)
    other = tmp_path / "other.db"
    with sqlite3.connect(other) as connection:
        connection.execute("CREATE TABLE Other(x INTEGER)")
    for path, code in ((notes, 402022), ("/etc/passwd", 402022), (other, 402023)):
        with pytest.raises(tk.NotAHapsetDatabaseError) as raised:
            kit.open_database(path)
        assert raised.value.code == code
        assert str(path) in str(raised.value)
    empty = kit.open_database(tmp_path / "empty.db", create=True)
    assert empty.names() == [] and empty.skipped == 0


def test_unreadable_rows_are_counted(tmp_path, kit, samples):
    path = tmp_path / "p.db"
    kit.open_database(path, create=True).import_json(samples[0])
    with sqlite3.connect(path) as connection:
        connection.execute("INSERT INTO Hapset VALUES('x', 'x', 0, '{not json')")
    db = kit.open_database(path)
    assert db.skipped == 1
    assert len(db.names()) == 1


def test_import_warns_of_what_cannot_be_played_or_refuses_when_strict(tmp_path, kit, samples):
    db = kit.open_database(tmp_path / "p.db", create=True)
    document = json.loads(samples[0].read_text())
    document["name"] = "late"
    document["actions"][-1]["startTime"] = 300
    with pytest.raises(tk.HapsetError, match="action 3 starts at 300 time units"):
        db.import_json(document, strict=True)
    assert db.names() == []
    with pytest.warns(tk.UnplayableHapsetWarning,
                      match="1 action cannot be played as written: action 3 starts at 300"):
        assert db.import_json(document) == "late"
    assert db.names() == ["late"]
