/*
 * Checks how pins agree on a media type, and how connections behave around a running filter and a
 * transform. The first test runs a table of proposed types, each on a fresh source and sink; the
 * second adds a pin to a sink that is already running; the third sends seeking calls from a
 * renderer through a transform to the source. Every connection is undone from both sides, because
 * Disconnect clears only the pin it is called on.
 */
#include "TestFilters.h"

using namespace dstest;

namespace {
// ConnectionMediaType fills mt with a format block that the caller owns. Copying it into a
// CMediaType and freeing it here spares the tests that duty.
CMediaType Connected(IPin* pin) {
  AM_MEDIA_TYPE mt{};
  EXPECT_EQ(pin->ConnectionMediaType(&mt), S_OK);
  CMediaType result(mt);
  FreeMediaType(mt);
  return result;
}
}  // namespace

TEST(Connection, NoPartialAndFullMediaTypes) {
  Watchdog dog;
  struct Case {
    const char* name;
    bool hasType;
    CMediaType type;
    HRESULT expect;
    GUID subtype;    // of the connection
    BYTE formatByte;  // tells whose proposal won
  };
  CMediaType partialA;
  partialA.SetType(&MEDIATYPE_Test);
  partialA.SetSubtype(&SUBTYPE_A);
  CMediaType majorOnly(&MEDIATYPE_Test);
  // The source can offer A with format byte 1 or B with 1, the sink only B with 9, so the byte
  // shows where the type came from. A partial type filters these offers: subtype A rules out the
  // sink's B and leaves the source's A. A full type is tried as it stands, with no fallback, which
  // is why C ends in an error.
  const Case cases[] = {
      // The receiving pin's proposals come first: B with format byte 9.
      {"no type", false, CMediaType(), S_OK, SUBTYPE_B, 9},
      {"major type only", true, majorOnly, S_OK, SUBTYPE_B, 9},
      // The receiver proposes no A: the source's own A is used.
      {"partial, subtype A", true, partialA, S_OK, SUBTYPE_A, 1},
      {"full type", true, MakeType(SUBTYPE_A, 3), S_OK, SUBTYPE_A, 3},
      {"full type refused", true, MakeType(SUBTYPE_C), VFW_E_TYPE_NOT_ACCEPTED, GUID_NULL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Holder<PushSource> src;
    Holder<GrowingSink> sink;
    GrowingSink::Pin* in = sink->AddPin();
    HRESULT hr = src->pin()->Connect(in, c.hasType ? &c.type : nullptr);
    EXPECT_EQ(hr, c.expect);
    if (FAILED(hr)) {
      EXPECT_FALSE(src->pin()->IsConnected());
      EXPECT_FALSE(in->IsConnected());
      // Starts as a non-null value, so that the check below proves ConnectedTo clears the pointer
      // when it fails.
      IPin* none = reinterpret_cast<IPin*>(1);
      EXPECT_EQ(src->pin()->ConnectedTo(&none), VFW_E_NOT_CONNECTED);
      EXPECT_EQ(none, nullptr);
      continue;
    }
    CMediaType out = Connected(src->pin()), got = Connected(in);
    EXPECT_TRUE(out == got);
    EXPECT_EQ(*got.Subtype(), c.subtype);
    EXPECT_EQ(got.Format()[0], c.formatByte);
    IPin* peer = nullptr;
    ASSERT_EQ(in->ConnectedTo(&peer), S_OK);
    EXPECT_EQ(peer, static_cast<IPin*>(src->pin()));
    peer->Release();
    // A second connection is refused; pins of one direction never connect.
    Holder<GrowingSink> other;
    EXPECT_EQ(src->pin()->Connect(other->AddPin(), nullptr), VFW_E_ALREADY_CONNECTED);
    Holder<GrowingSink> third;
    GrowingSink::Pin* in2 = third->AddPin();
    EXPECT_EQ(in2->Connect(sink->AddPin(), nullptr), VFW_E_INVALID_DIRECTION);
    EXPECT_EQ(src->pin()->Disconnect(), S_OK);
    EXPECT_EQ(in->Disconnect(), S_OK);
    // S_FALSE is still a success code: there was nothing left to disconnect.
    EXPECT_EQ(in->Disconnect(), S_FALSE);
  }
}

TEST(Connection, PinAddedToRunningFilterConnectsAndReceives) {
  Watchdog dog;
  TestGraph graph;
  Holder<GrowingSink> sink;
  Holder<PushSource> first, second;
  graph.AddFilter(sink.f, u"sink");
  GrowingSink::Pin* in1 = sink->AddPin();
  ASSERT_EQ(first->pin()->Connect(in1, nullptr), S_OK);
  // Taken before the second pin exists, so that AddPin's new pin version puts this enumerator out
  // of step.
  IEnumPins* e = nullptr;
  ASSERT_EQ(sink->EnumPins(&e), S_OK);
  ASSERT_EQ(sink->Run(0), S_OK);
  ASSERT_EQ(first->Run(0), S_OK);
  // An active pin keeps its connection while running.
  EXPECT_EQ(in1->Disconnect(), VFW_E_NOT_STOPPED);

  GrowingSink::Pin* in2 = sink->AddPin();
  IPin* pins[4] = {};
  ULONG n = 0;
  EXPECT_EQ(e->Next(4, pins, &n), VFW_E_ENUM_OUT_OF_SYNC);
  // Reset takes over the new pin version. Asking for 4 pins when there are 2 then gives S_FALSE
  // with n = 2, and each pin returned carries a reference to release.
  e->Reset();
  EXPECT_EQ(e->Next(4, pins, &n), S_FALSE);
  EXPECT_EQ(n, 2u);
  for (ULONG i = 0; i < n; ++i) pins[i]->Release();
  e->Release();
  IPin* found = nullptr;
  ASSERT_EQ(sink->FindPin(u"In 2", &found), S_OK);
  EXPECT_EQ(found, static_cast<IPin*>(in2));
  found->Release();

  ASSERT_EQ(second->pin()->Connect(in2, nullptr), S_OK);
  ASSERT_EQ(second->Run(0), S_OK);
  EXPECT_EQ(second->Push(0, 100, 1), S_OK);
  EXPECT_EQ(second->Push(100, 200, 2), S_OK);
  EXPECT_EQ(first->Push(0, 100, 1), S_OK);
  EXPECT_EQ(in2->received, 2);
  EXPECT_EQ(in1->received, 1);
  // Both pins end their streams into the graph's events.
  EXPECT_EQ(second->pin()->DeliverEndOfStream(), S_OK);
  EXPECT_EQ(graph.Count(EC_COMPLETE), 1);
  // p2 carries the sending filter. It is compared as an IBaseFilter because a pointer to another
  // base of the same object can hold another address.
  EXPECT_EQ(graph.events[0].p2, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(sink.f)));
  sink->Stop();
  first->Stop();
  second->Stop();
  // Stopping decommitted the allocator, so Push fails while asking for a buffer and nothing is
  // delivered.
  EXPECT_EQ(first->Push(0, 1, 1), VFW_E_NOT_COMMITTED);
  // This works only after the stops above; the same call on in1 was refused while the sink ran.
  for (IPin* p : {static_cast<IPin*>(first->pin()), static_cast<IPin*>(second->pin()), static_cast<IPin*>(in1),
                  static_cast<IPin*>(in2)})
    EXPECT_EQ(p->Disconnect(), S_OK);
  graph.RemoveFilter(sink.f);
}

TEST(Connection, TransformOutputPassesSeekingUpstream) {
  Watchdog dog;
  Holder<PushSource> src;
  Holder<AddOne> xf;
  Holder<Recorder> rend;
  IPin* xin = xf->GetPin(0);
  IPin* xout = xf->GetPin(1);
  // The output pin offers nothing until the input is connected.
  EXPECT_EQ(xout->Connect(rend->GetPin(0), nullptr), VFW_E_NO_ACCEPTABLE_TYPES);
  ASSERT_EQ(src->pin()->Connect(xin, nullptr), S_OK);
  ASSERT_EQ(xout->Connect(rend->GetPin(0), nullptr), S_OK);
  // AddOne offers only C on its output, whatever came in, and a Recorder accepts C by default.
  EXPECT_EQ(*Connected(xout).Subtype(), SUBTYPE_C);
  PIN_INFO info{};
  ASSERT_EQ(xout->QueryPinInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.achName), u"XForm Out");
  EXPECT_EQ(info.dir, PINDIR_OUTPUT);
  // QueryPinInfo returns the filter with a reference added, which the caller must release.
  info.pFilter->Release();

  IMediaSeeking* seek = nullptr;
  ASSERT_EQ(rend->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seek)), S_OK);
  LONGLONG d = 0;
  ASSERT_EQ(seek->GetDuration(&d), S_OK);  // renderer -> transform -> source
  EXPECT_EQ(d, 10 * UNITS);
  LONGLONG pos = 3 * UNITS;
  // Only the start is given; NoPositioning leaves the stop as it is. The source must see exactly
  // one ChangeStart.
  ASSERT_EQ(seek->SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
  EXPECT_EQ(src->seeking_.Start(), 3 * UNITS);
  EXPECT_EQ(src->seeking_.starts, 1);
  EXPECT_EQ(seek->GetCurrentPosition(&pos), E_NOTIMPL);  // nothing rendered, and sources do not know
  seek->Release();
  IMediaPosition* mp = nullptr;
  // The output pin hands out this interface itself, so the query succeeds even though the source
  // has none; the lack shows only when a call is passed on.
  ASSERT_EQ(xout->QueryInterface(IID_IMediaPosition, reinterpret_cast<void**>(&mp)), S_OK);
  REFTIME len = 0;
  EXPECT_EQ(mp->get_Duration(&len), E_NOTIMPL);  // the source has no IMediaPosition
  UINT count = 5;
  EXPECT_EQ(mp->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
  mp->Release();

  // Disconnected, the pass-through has nobody to ask.
  EXPECT_EQ(xout->Disconnect(), S_OK);
  EXPECT_EQ(rend->GetPin(0)->Disconnect(), S_OK);
  EXPECT_EQ(src->pin()->Disconnect(), S_OK);
  EXPECT_EQ(xin->Disconnect(), S_OK);
  // The interface is still available after the disconnect; it is the call through it that fails.
  ASSERT_EQ(xout->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seek)), S_OK);
  EXPECT_EQ(seek->GetDuration(&d), E_NOTIMPL);
  seek->Release();
}
