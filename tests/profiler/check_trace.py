#!/usr/bin/env python3
"""Checks the profiler's trace files against the rules a reader relies on.

    check_trace.py [--json] [--allow-open-flows] [--args] FILE...

Perfetto files are decoded with protobuf's own decoder and the module that
protoc made from tests/data/perfetto_trace.proto (perfetto_trace_pb2, found
on PYTHONPATH); nothing here comes from the writer. Each file must stand on
its own (its first packet clears the sequence's state, every name and track
is defined in it before use, its slices balance); flows are paired across
all the files given, in the order given (a keep_last run's files, oldest
first). --json reads the JSON form instead. --allow-open-flows accepts flows
that start and never end, as in a trace cut at its size limit. --args also
prints each track's events with their arguments as a reader shows them, in
one form for both encodings ("name|key=value|..." sorted: integers, and
durations and times in nanoseconds, as decimals; handles as 0x...; texts
as they are).

On success prints, as JSON, the events per track (by the track's name, its
lanes counted with it), the totals and the flows: started, ended, open and
ends_without_start in the order given, and unpaired, the ids that only
start or only end in any order (a reader sorts events by time, and a
command's slice may be written before its enqueue call's). Otherwise prints one line,
"rule broken: RULE: WHERE: WHAT", and exits 1.
"""

import json
import sys

MONOTONIC = 3  # BuiltinClock.BUILTIN_CLOCK_MONOTONIC
STATE_CLEARED = 1  # TracePacket.SEQ_INCREMENTAL_STATE_CLEARED
NEEDS_STATE = 2  # TracePacket.SEQ_NEEDS_INCREMENTAL_STATE


class Broken(Exception):
    def __init__(self, rule, where, what):
        super().__init__(f"rule broken: {rule}: {where}: {what}")


class Counts:
    """Events per track, and the flows of all the files, paired by id (a
    reader orders events by time, so a flow's end may come first in a file)."""

    def __init__(self):
        self.tracks = {}
        self.starts = {}  # flow id -> time
        self.ends = {}
        self.args = {}  # track -> "name|key=value|..." of each event

    def event_args(self, track, name, args):
        self.args.setdefault(track, []).append("|".join([name] + [f"{k}={v}" for k, v in args]))

    def event(self, track, kind):
        counts = self.tracks.setdefault(track, {"slices": 0, "instants": 0})
        counts[kind] += 1
        return counts

    def flow_start(self, flow, time, where):
        if flow in self.starts:
            raise Broken("flows-paired", where, f"flow {flow} started twice")
        self.starts[flow] = (time, where)

    def flow_end(self, flow, time, where):
        if flow in self.ends:
            raise Broken("flows-paired", where, f"flow {flow} ended twice")
        self.ends[flow] = (time, where)

    def report(self, allow_open_flows, with_args=False):
        open_flows = sorted(set(self.starts) - set(self.ends))
        if open_flows and not allow_open_flows:
            raise Broken("flows-paired", "all files",
                         f"{len(open_flows)} flows started and never ended (flow {open_flows[0]})")
        for flow, (start, where) in self.starts.items():
            if flow in self.ends and self.ends[flow][0] < start:
                raise Broken("flows-paired", self.ends[flow][1], f"flow {flow} ends before it starts ({where})")
        for track in self.tracks.values():
            if "lanes" in track:
                track["lanes"] = len(track["lanes"])
        extra = {"args": {track: sorted(events) for track, events in self.args.items()}} if with_args else {}
        return {
            **extra,
            "tracks": self.tracks,
            "slices": sum(t["slices"] for t in self.tracks.values()),
            "instants": sum(t["instants"] for t in self.tracks.values()),
            # An end without its start: the start went with a file no longer
            # kept (keep_last), or with a slice the writer dropped.
            "flows": {"started": len(self.starts), "ended": len(self.ends), "open": len(open_flows),
                      "ends_without_start": len(set(self.ends) - set(self.starts)),
                      "unpaired": len(set(self.starts) ^ set(self.ends))},
        }


def unknown_fields(message):
    """A field path with bytes the schema does not know, or None."""
    try:
        if len(message.UnknownFields()):
            return message.DESCRIPTOR.name
    except (AttributeError, NotImplementedError):
        pass
    for field, value in message.ListFields():
        if field.type != field.TYPE_MESSAGE:
            continue
        for item in value if field.label == field.LABEL_REPEATED else [value]:
            inner = unknown_fields(item)
            if inner:
                return f"{message.DESCRIPTOR.name}.{field.name}.{inner}"
    return None


def check_perfetto(path, counts, pb):
    with open(path, "rb") as f:
        data = f.read()
    trace = pb.Trace()
    try:
        trace.ParseFromString(data)
    except Exception as e:  # protobuf's DecodeError, by whichever backend
        raise Broken("decodes", path, f"not a Trace: {e}")
    if not trace.packet:
        raise Broken("decodes", path, "no packets")

    sequence = None
    clock = None
    interned = {"event_names": {}, "event_categories": {}, "debug_annotation_names": {},
                "debug_annotation_string_values": {}}
    tracks = {}  # uuid -> descriptor
    process_pid = None
    open_slices = {}  # uuid -> begin times of the open slices
    last_time = {}  # uuid -> time of the last event

    def track_key(uuid):
        descriptor = tracks[uuid]
        # A lane is a child of a thread's or a queue's track; a queue's
        # track is a child of the process's.
        while (not descriptor.HasField("thread") and descriptor.parent_uuid
               and not tracks[descriptor.parent_uuid].HasField("process")):
            descriptor = tracks[descriptor.parent_uuid]
        return descriptor.thread.thread_name if descriptor.HasField("thread") else descriptor.name

    def lookup(table, iid, where, what):
        if iid == 0 or iid not in interned[table]:
            raise Broken("interned-before-use", where, f"{what} iid {iid} used before {table} defined it")

    for index, packet in enumerate(trace.packet):
        where = f"{path} packet {index}"
        unknown = unknown_fields(packet)
        if unknown:
            raise Broken("no-unknown-fields", where, f"bytes outside the schema in {unknown}")
        if not packet.HasField("trusted_packet_sequence_id") or packet.trusted_packet_sequence_id == 0:
            raise Broken("one-sequence", where, "no trusted_packet_sequence_id")
        if sequence is None:
            sequence = packet.trusted_packet_sequence_id
        elif packet.trusted_packet_sequence_id != sequence:
            raise Broken("one-sequence", where, f"sequence {packet.trusted_packet_sequence_id}, not {sequence}")
        flags = packet.sequence_flags
        if index == 0:
            if not flags & STATE_CLEARED:
                raise Broken("first-packet-clears-state", where, f"sequence_flags {flags}")
            if packet.HasField("trace_packet_defaults"):
                clock = packet.trace_packet_defaults.timestamp_clock_id
        else:
            if flags != NEEDS_STATE:
                raise Broken("later-packets-need-state", where, f"sequence_flags {flags}")
            if packet.HasField("trace_packet_defaults"):
                raise Broken("one-declared-clock", where, "packet defaults again after the first packet")
        if packet.HasField("timestamp_clock_id") and packet.timestamp_clock_id != clock:
            raise Broken("one-declared-clock", where, f"clock {packet.timestamp_clock_id} besides {clock}")

        for table, entries in interned.items():
            for entry in getattr(packet.interned_data, table):
                text = entry.str if table == "debug_annotation_string_values" else entry.name
                if entry.iid == 0:
                    raise Broken("interned-before-use", where, f"{table} entry with iid 0")
                if entries.get(entry.iid, text) != text:
                    raise Broken("interned-before-use", where, f"{table} iid {entry.iid} defined twice, differently")
                entries[entry.iid] = text

        kind = packet.WhichOneof("data")
        if kind == "clock_snapshot":
            if MONOTONIC not in [c.clock_id for c in packet.clock_snapshot.clocks]:
                raise Broken("one-declared-clock", where, "clock snapshot without CLOCK_MONOTONIC")
        elif kind == "track_descriptor":
            descriptor = packet.track_descriptor
            if descriptor.uuid == 0:
                raise Broken("tracks-described-before-use", where, "track descriptor with uuid 0")
            if descriptor.HasField("process"):
                process_pid = descriptor.process.pid
            elif descriptor.HasField("thread"):
                thread = descriptor.thread
                if not thread.HasField("pid") or not thread.HasField("tid"):
                    raise Broken("tracks-described-before-use", where, "thread track without pid and tid")
                if process_pid is None or thread.pid != process_pid:
                    raise Broken("tracks-described-before-use", where, f"thread of process {thread.pid}, not described")
            elif not descriptor.parent_uuid or descriptor.parent_uuid not in tracks:
                raise Broken("tracks-described-before-use", where,
                             f"track {descriptor.uuid} under parent {descriptor.parent_uuid}, not described")
            elif not descriptor.name:
                raise Broken("tracks-described-before-use", where, f"track {descriptor.uuid} has no name")
            tracks[descriptor.uuid] = descriptor
        elif kind == "track_event":
            event = packet.track_event
            if clock != MONOTONIC:
                raise Broken("one-declared-clock", where, f"event on clock {clock}, not CLOCK_MONOTONIC")
            if not packet.HasField("timestamp"):
                raise Broken("one-declared-clock", where, "event without a time")
            uuid = event.track_uuid
            if uuid not in tracks:
                raise Broken("tracks-described-before-use", where, f"event on track {uuid}, not described")
            if tracks[uuid].HasField("process"):
                raise Broken("tracks-described-before-use", where, "event on the process's own track")
            time = packet.timestamp
            if time < last_time.get(uuid, time):
                raise Broken("timestamps-non-decreasing", where,
                             f"track {uuid}: {time} after {last_time[uuid]}")
            last_time[uuid] = time
            stack = open_slices.setdefault(uuid, [])
            if event.type in (event.TYPE_SLICE_BEGIN, event.TYPE_INSTANT):
                lookup("event_names", event.name_iid, where, "event name")
                for iid in event.category_iids:
                    lookup("event_categories", iid, where, "category")
                for annotation in event.debug_annotations:
                    lookup("debug_annotation_names", annotation.name_iid, where, "argument name")
                    if annotation.HasField("string_value_iid"):
                        lookup("debug_annotation_string_values", annotation.string_value_iid, where, "argument text")
                for flow in event.flow_ids:
                    counts.flow_start(flow, time, where)
                for flow in event.terminating_flow_ids:
                    counts.flow_end(flow, time, where)
                track = counts.event(track_key(uuid), "slices" if event.type == event.TYPE_SLICE_BEGIN else "instants")
                args = []
                for annotation in event.debug_annotations:
                    key = interned["debug_annotation_names"][annotation.name_iid]
                    if annotation.HasField("string_value_iid"):
                        value = interned["debug_annotation_string_values"][annotation.string_value_iid].decode()
                    elif annotation.HasField("pointer_value"):
                        value = f"0x{annotation.pointer_value:x}"
                    else:
                        value = str(annotation.int_value)
                    args.append((key, value))
                counts.event_args(track_key(uuid), interned["event_names"][event.name_iid], args)
                # The Perfetto form also shows how its lanes were used: how
                # many tracks a track's events took, how deep its slices nest.
                lanes = track.setdefault("lanes", [])
                if uuid not in lanes:
                    lanes.append(uuid)
                if event.type == event.TYPE_SLICE_BEGIN:
                    stack.append(time)
                    track["depth"] = max(track.get("depth", 0), len(stack))
            elif event.type == event.TYPE_SLICE_END:
                if not stack:
                    raise Broken("slices-balanced", where, f"track {uuid}: an end with no slice open")
                if event.name_iid or event.flow_ids or event.terminating_flow_ids or event.debug_annotations:
                    raise Broken("slices-balanced", where, f"track {uuid}: an end with fields of a begin")
                stack.pop()
            else:
                raise Broken("slices-balanced", where, f"event of type {event.type}")
        else:
            if not packet.HasField("interned_data") and index != 0:
                raise Broken("decodes", where, "a packet with nothing in it")
    for uuid, stack in open_slices.items():
        if stack:
            raise Broken("slices-balanced", path, f"track {uuid}: {len(stack)} slices begun and never ended")


def check_json(path, counts):
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except UnicodeDecodeError as e:
        raise Broken("decodes", path, f"not UTF-8: {e}")
    try:
        events = json.loads(text)
    except json.JSONDecodeError:
        try:  # a file whose writer was killed has no closing bracket
            events = json.loads(text + "\n]")
        except json.JSONDecodeError as e:
            raise Broken("decodes", path, f"not a JSON array of events: {e}")
    if not isinstance(events, list) or not events:
        raise Broken("decodes", path, "not a JSON array of events")
    names = {}
    flow_events = {}  # flow id -> events of the flow (s, f) minus slices carrying the id
    for index, event in enumerate(events):
        where = f"{path} event {index}"
        phase = event.get("ph")
        track = (event.get("pid"), event.get("tid"))
        if phase == "M":
            if event.get("name") == "thread_name":
                names[track] = event["args"]["name"]
            elif event.get("name") != "process_name":
                raise Broken("tracks-named-before-use", where, f"metadata {event.get('name')}")
            continue
        if track not in names:
            raise Broken("tracks-named-before-use", where, f"event on pid {track[0]} tid {track[1]}, not named")
        if not isinstance(event.get("ts"), (int, float)):
            raise Broken("timestamps", where, "no time")
        if phase in ("X", "i"):
            if phase == "X" and not (isinstance(event.get("dur"), (int, float)) and event["dur"] >= 0):
                raise Broken("timestamps", where, f"duration {event.get('dur')}")
            counts.event(names[track], "slices" if phase == "X" else "instants")
            # The flow's numbers are the JSON form's own arguments; times and
            # durations are microseconds with three decimals.
            args = [(k, str(round(v * 1000)) if isinstance(v, float) else str(v))
                    for k, v in event.get("args", {}).items() if k not in ("id", "next_id")]
            counts.event_args(names[track], event["name"], args)
            for key in ("id", "next_id"):
                if key in event.get("args", {}):
                    flow = event["args"][key]
                    flow_events[flow] = flow_events.get(flow, 0) - 1
        elif phase == "s":
            counts.flow_start(event["id"], event["ts"], where)
            flow_events[event["id"]] = flow_events.get(event["id"], 0) + 1
        elif phase == "f":
            counts.flow_end(event["id"], event["ts"], where)
            flow_events[event["id"]] = flow_events.get(event["id"], 0) + 1
        else:
            raise Broken("decodes", where, f"phase {phase}")
    for flow, balance in flow_events.items():
        if balance:
            raise Broken("flow-ids-on-slices", path, f"flow {flow}: its events and the slices naming it differ by {balance}")


def main(argv):
    arguments = [a for a in argv if not a.startswith("--")]
    options = [a for a in argv if a.startswith("--")]
    if not arguments or set(options) - {"--json", "--allow-open-flows", "--args"}:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    counts = Counts()
    try:
        if "--json" in options:
            for path in arguments:
                check_json(path, counts)
        else:
            import perfetto_trace_pb2 as pb
            for path in arguments:
                check_perfetto(path, counts, pb)
        print(json.dumps(counts.report("--allow-open-flows" in options, "--args" in options), sort_keys=True))
    except Broken as broken:
        print(broken)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
