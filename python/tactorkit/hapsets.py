"""Hapsets (stored tactile patterns), their JSON documents and the kit's Hapset database."""

from __future__ import annotations

import ctypes
import json
import os
import warnings
from dataclasses import dataclass, field
from typing import Any

from .enums import ActionType, RampKind, _named
from .errors import HapsetError, KitError, UnplayableHapsetWarning

_NOTHING_NEW = 402015  # a database that opened but added no Hapset


@dataclass
class HapsetAction:
    """One action of a Hapset: when it starts, its type (an ActionType; a plain number for a
    type the kit does not play), data values and tactor locations."""

    start: int
    type: int
    data: list[float] = field(default_factory=list)
    locations: list[int] = field(default_factory=list)

    def __post_init__(self) -> None:
        self.type = _named(ActionType, self.type)

    @property
    def ramp_kind(self) -> int | None:
        """What a ramp action ramps (a RampKind, or a plain number the kit does not know);
        None for any other action, or a ramp without data."""
        if self.type != ActionType.RAMP or not self.data:
            return None
        return _named(RampKind, int(self.data[0]))


@dataclass
class Hapset:
    """A Hapset as its JSON document describes it (keys "name", "timeFactor", "actions" with
    "startTime", "actionType", "data" and "tactorLocations", and "segmentList"; read in any
    letter case, as the kit reads them)."""

    name: str
    time_factor: int
    actions: list[HapsetAction] = field(default_factory=list)
    segments: list[tuple[int, int]] = field(default_factory=list)

    @classmethod
    def from_json(cls, document: dict[str, Any]) -> Hapset:
        """Reads a parsed Hapset document; raises KitError when a key is missing or wrong."""
        try:
            actions = [HapsetAction(int(_number(_member(a, "startTime"))),
                                    int(_number(_member(a, "actionType"))),
                                    [float(_number(v)) for v in _member(a, "data")],
                                    [int(_number(v)) for v in _member(a, "tactorLocations")])
                       for a in _member(document, "actions")]
            segments = [(int(_number(s[0])), int(_number(s[1])))
                        for s in _member(document, "segmentList")]
            name = _member(document, "name")
            if not isinstance(name, str):
                raise TypeError("name is not a string")
            return cls(name, int(_number(_member(document, "timeFactor"))), actions, segments)
        except (KeyError, IndexError, TypeError, ValueError) as error:
            raise KitError(0, f"not a Hapset document: {error!r}", call="Hapset.from_json") \
                from error

    @classmethod
    def load(cls, path: str | os.PathLike) -> Hapset:
        """Reads the Hapset document in the JSON file ``path``."""
        try:
            with open(path, encoding="utf-8") as file:
                document = json.load(file)
        except (OSError, ValueError) as error:
            raise KitError(0, f"cannot read {os.fspath(path)}: {error}",
                           call="Hapset.load") from error
        return cls.from_json(document)

    def to_json(self) -> dict[str, Any]:
        """The Hapset as a JSON document (without an "id": the database gives each its own)."""
        return {
            "timeFactor": self.time_factor,
            "name": self.name,
            "actions": [{"startTime": a.start, "data": list(a.data),
                         "tactorLocations": list(a.locations), "actionType": a.type}
                        for a in self.actions],
            "segmentList": [list(s) for s in self.segments],
        }

    def arrays(self) -> _Arrays:
        """The Hapset in the kit's flat-array form."""
        arrays = _Arrays.sized(len(self.actions), len(self.segments),
                               sum(len(a.data) for a in self.actions),
                               sum(len(a.locations) for a in self.actions))
        arrays.header[:] = [self.time_factor, len(self.actions), len(self.segments)]
        arrays.segments[:] = [tactor for pair in self.segments for tactor in pair]
        arrays.action_headers[:] = [value for a in self.actions
                                    for value in (a.start, len(a.data), len(a.locations), a.type)]
        arrays.data[:] = [value for a in self.actions for value in a.data]
        arrays.locations[:] = [value for a in self.actions for value in a.locations]
        return arrays


def _member(document: Any, key: str) -> Any:
    """The first member of ``document`` whose key matches ``key`` in any letter case, as the
    kit itself reads Hapset documents."""
    if not isinstance(document, dict):
        raise TypeError(f"{document!r} is not an object")
    wanted = key.lower()
    for name, value in document.items():
        if name.lower() == wanted:
            return value
    raise KeyError(key)


def _number(value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{value!r} is not a number")
    return value


class _Arrays:
    """The five caller-owned arrays the kit's Hapset functions read and fill."""

    def __init__(self, header, segments, action_headers, data, locations) -> None:
        self.header = header
        self.segments = segments
        self.action_headers = action_headers
        self.data = data
        self.locations = locations

    @classmethod
    def sized(cls, actions: int, segments: int, data: int, locations: int) -> _Arrays:
        # Never zero-length: the kit takes an array pointer even when it has nothing to read.
        return cls((ctypes.c_int32 * 3)(), (ctypes.c_int32 * max(1, 2 * segments))(),
                   (ctypes.c_int32 * max(1, 4 * actions))(), (ctypes.c_double * max(1, data))(),
                   (ctypes.c_int32 * max(1, locations))())

    def pointers(self) -> tuple:
        return (self.header, self.segments, self.action_headers, self.data, self.locations)

    def to_hapset(self, name: str) -> Hapset:
        time_factor, action_count, segment_count = self.header
        actions, data_at, location_at = [], 0, 0
        for i in range(action_count):
            start, data_count, location_count, kind = self.action_headers[4 * i:4 * i + 4]
            actions.append(HapsetAction(start, kind,
                                        list(self.data[data_at:data_at + data_count]),
                                        list(self.locations[location_at:
                                                            location_at + location_count])))
            data_at += data_count
            location_at += location_count
        segments = [(self.segments[2 * i], self.segments[2 * i + 1])
                    for i in range(segment_count)]
        return Hapset(name, time_factor, actions, segments)


class HapsetDatabase:
    """The kit's open Hapset database (an SQLite file) and the Hapsets loaded from it.

    Made by ``Kit.open_database``. Hapsets are addressed by name; a name that appears more than
    once means the first loaded Hapset of that name. ``skipped`` is the number of stored rows
    the last load left out because their document could not be read.
    """

    def __init__(self, kit, path: str) -> None:
        self.kit = kit
        self.path = path
        self.skipped = 0

    def __repr__(self) -> str:
        return f"<tactorkit.HapsetDatabase {self.path}>"

    def _open(self, create: bool) -> None:
        native = self.kit.native
        if create and native.hapset.TM_CreateHapsetDatabase(self.path.encode()) != 0:
            raise HapsetError(0, f"cannot create the Hapset database {self.path}",
                              call="TM_CreateHapsetDatabase")
        if self.kit._database is not None:
            self.kit._call("UnloadHapsets")
        self.reload()

    def reload(self) -> int:
        """Loads the database's Hapsets that are not loaded yet; answers how many were added.
        Raises NotAHapsetDatabaseError for a file that is not a Hapset database, and
        HapsetError (502000) when reading stopped part way (the rows before it stay loaded)."""
        kit = self.kit
        kit.raise_pending()
        vibrolink = kit.native.vibrolink
        with kit._api_call():
            added = vibrolink.LoadHapsetDatabase(self.path.encode())
            if added == -1:
                error = kit._take_error("LoadHapsetDatabase")
                if error.code != _NOTHING_NEW:
                    raise error
                added = 0
            self.skipped = vibrolink.GetHapsetLoadSkipped()
            # A file that is not a Hapset database adds nothing, as a database with nothing new
            # does; only the load's outcome tells them apart.
            outcome = vibrolink.GetHapsetLoadOutcome()
        if outcome != 0:
            raise kit.error(outcome, f"LoadHapsetDatabase({self.path})")
        return added

    def names(self) -> list[str]:
        """The names of the loaded Hapsets, in the kit's order."""
        return self.kit._hapset_names()

    def import_json(self, source: str | os.PathLike | dict[str, Any], strict: bool = False) -> str:
        """Stores the Hapset document ``source`` (a JSON file's path, or the parsed document) in
        the database and loads it; a loaded Hapset of the same name is replaced. Answers its
        name.

        A Hapset some of whose actions cannot be played as written (a start past 255 time
        units, a tactor out of reach or outside the Hapset's segments) is stored with an
        UnplayableHapsetWarning; with ``strict`` it is refused with HapsetError instead."""
        hapset = Hapset.from_json(source) if isinstance(source, dict) else Hapset.load(source)
        problem = self._unplayable(hapset)
        if problem and strict:
            raise HapsetError(0, f"{hapset.name!r}: {problem}", call="HapsetDatabase.import_json")
        if problem:
            warnings.warn(f"{hapset.name!r}: {problem}", UnplayableHapsetWarning, stacklevel=2)
        self.add(hapset)
        return hapset.name

    def _unplayable(self, hapset: Hapset) -> str:
        """Why ``hapset`` cannot be played as written, as the kit finds it, or ""."""
        arrays = hapset.arrays()
        reason = ctypes.create_string_buffer(256)
        count = self.kit.native.hapset.TM_FindUnplayableActions(*arrays.pointers(), reason,
                                                                len(reason))
        if count <= 0:
            return ""
        first = reason.value.decode()
        if count == 1:
            return f"1 action cannot be played as written: {first}"
        return f"{count} actions cannot be played as written, the first: {first}"

    def add(self, hapset: Hapset) -> None:
        """Stores ``hapset`` in the database and loads it."""
        arrays = hapset.arrays()
        self.kit._call("SaveNonLoadedHapset", 0, hapset.name.encode(), *arrays.pointers())

    def get(self, name: str) -> Hapset:
        """The loaded Hapset ``name``."""
        return self._fetch(name)[0]

    def identifier(self, name: str) -> str:
        """The 36-character identifier of the loaded Hapset ``name``."""
        return self._fetch(name)[1]

    def _fetch(self, name: str) -> tuple[Hapset, str]:
        self.kit._hapset_index(name)
        encoded = name.encode()
        counts = [ctypes.c_int32() for _ in range(4)]
        self.kit._call("GetHapsetSizes", encoded, *(ctypes.byref(c) for c in counts))
        arrays = _Arrays.sized(*(c.value for c in counts))
        identifier = ctypes.create_string_buffer(37)
        self.kit._call("GetHapset", encoded, identifier, *arrays.pointers())
        return arrays.to_hapset(name), identifier.raw[:36].decode()

    def duration(self, name: str) -> int:
        """The duration of the loaded Hapset ``name`` in milliseconds."""
        return self.kit._call("GetHapsetDuration", self.kit._hapset_index(name))

    def delete(self, name: str) -> None:
        """Deletes the Hapset ``name`` from the database and unloads it."""
        identifier = self.identifier(name).encode()
        self.kit._call("DeleteHapsetFromDatabase", 0, identifier)
        self.kit._call("UnloadHapset", identifier)

    def export_json(self, name: str) -> dict[str, Any]:
        """The loaded Hapset ``name`` as a JSON document with its identifier."""
        hapset, identifier = self._fetch(name)
        return {"id": identifier, **hapset.to_json()}


def hapset_names(kit) -> list[str]:
    """The names of the kit's loaded Hapsets."""
    count = kit._call("GetLoadedHapsetSize")
    return [kit._call("GetHapsetName", index, failed=lambda name: name is None).decode()
            for index in range(count)]


def hapset_index(kit, name: str) -> int:
    """The index of the first loaded Hapset ``name``; raises HapsetError (402013) when none."""
    names = hapset_names(kit)
    if name not in names:
        raise kit.error(402013, f"Hapset {name!r}")
    return names.index(name)
