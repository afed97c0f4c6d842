#pragma once
// The media-file classes that EngineOpenFile makes by extension.  The plain KvFile is built in;
// the MPEG, Windows Media and AVI files install their makers when they join the engine.  A
// kind without a maker cannot be opened (EngineOpenFile answers NULL).
class KvFile;
class KvJoblist;

enum class KvFileKind { Avi, Asf, Mpeg };
using KvFileMaker = KvFile* (*)(KvJoblist* owner);

void SetFileMaker(KvFileKind kind, KvFileMaker maker);
KvFileMaker GetFileMaker(KvFileKind kind);
