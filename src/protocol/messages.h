#pragma once
// The control messages under the names the rest of the host uses.
//
// Every message of the schema (package `korvel`, proto/korvel.proto) is a generated protobuf class
// with the full runtime; `KVLX` names `korvel::X`. Nested enumerations are reached through their
// message (`KVLHello::Channel`, `KVLHello::FILES`); the aliases below name them on their own as well.
// Field accessors are protobuf's snake_case ones (`device_id()`, `set_device_id()`, `has_away()`).
//
// Messages are plain values: copy freely, use from one thread at a time.

#include "korvel.pb.h"  // IWYU pragma: export
#include "protocol/message_rules.h"  // IWYU pragma: export

using KVLEnvelope = korvel::Envelope;

using KVLHello = korvel::Hello;
using KVLHelloAck = korvel::HelloAck;
using KVLNotice = korvel::Notice;
using KVLAuthChallenge = korvel::AuthChallenge;
using KVLAuthResponse = korvel::AuthResponse;
using KVLPairRequest = korvel::PairRequest;
using KVLPairAck = korvel::PairAck;

using KVLViewport = korvel::Viewport;
using KVLRtcStart = korvel::RtcStart;
using KVLSdp = korvel::Sdp;
using KVLIceCandidate = korvel::IceCandidate;

using KVLMouseMove = korvel::MouseMove;
using KVLMouseButton = korvel::MouseButton;
using KVLScroll = korvel::Scroll;
using KVLKey = korvel::Key;
using KVLText = korvel::Text;
using KVLKeyMap = korvel::KeyMap;
using KVLKeyLabel = korvel::KeyLabel;

using KVLPing = korvel::Ping;
using KVLPong = korvel::Pong;
using KVLStats = korvel::Stats;
using KVLProbe = korvel::Probe;
using KVLPatchPos = korvel::PatchPos;
using KVLBye = korvel::Bye;
using KVLRefreshRequest = korvel::RefreshRequest;
using KVLRtcStop = korvel::RtcStop;

using KVLPointerPos = korvel::PointerPos;
using KVLDisplayList = korvel::DisplayList;
using KVLDisplayInfo = korvel::DisplayInfo;
using KVLCursorImage = korvel::CursorImage;

using KVLClipboard = korvel::Clipboard;
using KVLClipboardSettings = korvel::ClipboardSettings;
using KVLZoomRequest = korvel::ZoomRequest;
using KVLCaptureRegion = korvel::CaptureRegion;

using KVLFileOffer = korvel::FileOffer;
using KVLFileAccept = korvel::FileAccept;
using KVLFileChunk = korvel::FileChunk;
using KVLFileEnd = korvel::FileEnd;
using KVLFileResult = korvel::FileResult;
using KVLFileCancel = korvel::FileCancel;

using KVLScreenShield = korvel::ScreenShield;
using KVLScreenShieldState = korvel::ScreenShieldState;
using KVLVoicePtt = korvel::VoicePtt;
using KVLVoiceChunk = korvel::VoiceChunk;
using KVLVoiceState = korvel::VoiceState;
using KVLScreenLockState = korvel::ScreenLockState;
using KVLScreenUnlock = korvel::ScreenUnlock;

// Enumerations. The one top-level enumeration, then the nested ones. `KVLSdp::Type` is the
// schema's `Sdp.Type`; `KVLSdpTypeEnum` is the same type.
using KVLPosture = korvel::Posture;
using KVLHelloChannel = korvel::Hello_Channel;
using KVLHelloDeviceKind = korvel::Hello_DeviceKind;
using KVLHelloAckStatus = korvel::HelloAck_Status;
using KVLNoticeLevel = korvel::Notice_Level;
using KVLSdpTypeEnum = korvel::Sdp_Type;
using KVLScreenShieldMode = korvel::ScreenShield_Mode;
using KVLVoicePttAction = korvel::VoicePtt_Action;

// Which payload an envelope holds (`KVLEnvelope::kHello`, ..., `KVLEnvelope::MSG_NOT_SET`).
using KVLEnvelopeCase = korvel::Envelope::MsgCase;
