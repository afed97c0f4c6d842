#pragma once
// The target classes that EngineCreateTarget makes by kind: kind 3 the DirectShow edit target,
// every other kind the MPEG merge target.  Each class installs its maker when it joins the
// engine; a kind without a maker cannot be created (EngineCreateTarget answers NULL).
class KvJoblist;
class KvTarget;

enum class KvTargetKind { MpegMerge, DShowEdit };
using KvTargetMaker = KvTarget* (*)(KvJoblist* owner);

void SetTargetMaker(KvTargetKind kind, KvTargetMaker maker);
KvTargetMaker GetTargetMaker(KvTargetKind kind);
