// RTP packetisation both ways: frames of every codec through the encoder and back through an
// independent depacketiser, the packet layout of each payload format, sender reports, the SDP, and
// Digest authentication against the RFC 2617 example.
#include <gtest/gtest.h>

#include "mediakit/Codec/Factory.h"
#include "mediakit/Codec/Track.h"
#include "mediakit/Wire/Rtsp/RtpPacketizer.h"
#include "mediakit/Wire/Rtsp/RtspAuth.h"
#include "mediakit/Wire/Rtsp/RtspParser.h"
#include "toolkit/Util/MD5.h"

using namespace mediakit;

namespace {

// The length has to be given: the literal starts with a zero byte, so building from the bare
// literal would give an empty string.
const std::string kStart("\x00\x00\x00\x01", 4);
// Parameter sets of a 320x240 High profile stream.
const std::string
    kSps("\x67\x64\x00\x0d\xac\xd9\x41\x41\xfa\x10\x00\x00\x03\x00\x10\x00\x00\x03\x03\x20\xf1\x42\x99\x60", 24);
const std::string kPps("\x68\xeb\xe3\xcb\x22\xc0", 6);

// A repeatable pattern in which lost or swapped bytes show up: payload(3, 1) is 1, 8, 15.
// Neighbouring bytes differ by 7 modulo 256, so two zeros cannot follow each other and no start
// code can appear inside a test NAL unit.
std::string payload(size_t n, uint8_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
    return s;
}

// The 4 is the length of kStart and must change with it. Both timestamps are the same, as in a
// stream without reordered pictures.
Frame::Ptr nalFrame(CodecId codec, const std::string &nal, uint64_t ms) {
    return FrameImp::create(codec, kStart + nal, ms, ms, 4);
}

// One RTP packet taken out of a block. The channel comes from the interleaved header; the other
// numbers are read from the fixed RTP header, and rtp keeps that header together with the payload,
// so payload bytes start at index 12.
struct Packet {
    uint8_t channel;
    bool marker;
    uint8_t pt;
    uint16_t seq;
    uint32_t stamp;
    uint32_t ssrc;
    std::string rtp;
};

// Splits a block by its interleaved headers and checks them against the packet list.
std::vector<Packet> unpack(const RtpBlock &block) {
    std::vector<Packet> out;
    size_t i = 0;
    size_t k = 0;
    const char *d = block.data();
    while (i < block.size()) {
        EXPECT_EQ(d[i], '$');
        // The casts matter where char is signed: for the length bytes 0x05 0x84 the result must be
        // 1412, but a sign-extended 0x84 would spoil it.
        const size_t len = (size_t(uint8_t(d[i + 2])) << 8) | uint8_t(d[i + 3]);
        EXPECT_LT(k, block.packets().size());
        EXPECT_EQ(block.packets()[k].offset(), i);
        EXPECT_EQ(block.packets()[k].size(), len);
        Packet p;
        p.channel = uint8_t(d[i + 1]);
        p.rtp.assign(d + i + 4, len);
        // The marker shares its byte with the payload type: 0xE0 means marker set and type 96,
        // 0x60 the same type without it.
        p.marker = (uint8_t(p.rtp[1]) & 0x80) != 0;
        p.pt = uint8_t(p.rtp[1]) & 0x7F;
        p.seq = uint16_t((uint8_t(p.rtp[2]) << 8) | uint8_t(p.rtp[3]));
        p.stamp = (uint32_t(uint8_t(p.rtp[4])) << 24) | (uint32_t(uint8_t(p.rtp[5])) << 16) |
                  (uint32_t(uint8_t(p.rtp[6])) << 8) | uint8_t(p.rtp[7]);
        p.ssrc = (uint32_t(uint8_t(p.rtp[8])) << 24) | (uint32_t(uint8_t(p.rtp[9])) << 16) |
                 (uint32_t(uint8_t(p.rtp[10])) << 8) | uint8_t(p.rtp[11]);
        out.push_back(p);
        // The length field does not count the four bytes of the interleaved header, so they are
        // added to reach the next '$'.
        i += 4 + len;
        ++k;
    }
    // Catches packets that are listed but have no bytes in the block.
    EXPECT_EQ(k, block.packets().size());
    return out;
}

} // namespace

// Frames go in, RTP comes out, and an independent depacketiser gives the frames back byte for byte.
TEST(RtpPacketizer, RoundTripOfEveryCodec) {
    auto h264 = std::make_shared<H264Track>(kSps, kPps);
    // Made without parameter sets, so unlike the H.264 track it has none to send in band before a
    // key frame.
    auto h265 = Factory::getTrackByCodecId(CodecH265);
    auto aac = Factory::getTrackByCodecId(CodecAAC, 44100, 2);
    auto pcma = Factory::getTrackByCodecId(CodecG711A, 8000, 1);
    auto pcmu = Factory::getTrackByCodecId(CodecG711U, 8000, 1);
    struct Case {
        const char *name;
        Track::Ptr track;
        std::vector<std::string> frames; // NAL units (video) or raw frames (audio)
        // A lower bound over all frames of the case, not an exact count. It fails if large frames
        // stop being split.
        size_t min_packets;
    } cases[] = {
        {"h264 small", h264, {std::string("\x65", 1) + payload(100, 1)}, 3}, // SPS, PPS in band, IDR
        {"h264 fu-a",
         h264,
         {std::string("\x65", 1) + payload(5000, 2), std::string("\x41", 1) + payload(1399, 3),
          std::string("\x41", 1) + payload(1400, 4)},
         8},
        {"h265 fu",
         h265,
         {std::string("\x26\x01", 2) + payload(4000, 5), std::string("\x02\x01", 2) + payload(50, 6)},
         4},
        {"aac", aac, {payload(300, 7), payload(1, 8), payload(3000, 9)}, 5},
        {"pcma", pcma, {payload(160, 10), payload(3200, 11)}, 4},
        {"pcmu", pcmu, {payload(1400, 12)}, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The encoder and the decoder live for the whole case, so sequence numbers and
        // depacketiser state carry over from frame to frame.
        auto enc = RtpEncoder::create(c.track, 1, 0x11223344);
        ASSERT_TRUE(enc);
        RtpDecoder dec(c.track->getCodecId());
        std::vector<std::string> expected;
        std::vector<std::string> got;
        size_t packets = 0;
        uint64_t ms = 1000;
        const bool video = c.track->getTrackType() == TrackVideo;
        const bool g711 = c.track->getCodecId() == CodecG711A || c.track->getCodecId() == CodecG711U;
        for (auto &f : c.frames) {
            RtpBlockWriter w;
            auto frame =
                video ? nalFrame(c.track->getCodecId(), f, ms) : FrameImp::create(c.track->getCodecId(), f, ms);
            // The encoder puts SPS and PPS in front of an H.264 key frame, and the depacketiser
            // returns them as frames of their own. They must be expected in this order, ahead of
            // the picture.
            if (video && frame->keyFrame() && c.track->getCodecId() == CodecH264) {
                expected.push_back(kStart + kSps);
                expected.push_back(kStart + kPps);
            }
            // RTP carries NAL units without a start code; the depacketiser puts one back, so the
            // expectation needs it for video only.
            expected.push_back(video ? kStart + f : f);
            enc->inputFrame(frame, w);
            auto block = w.finish(ms, false);
            ASSERT_TRUE(block);
            auto pkts = unpack(*block);
            for (size_t i = 0; i < pkts.size(); ++i) {
                auto &p = pkts[i];
                // Each track has a pair of channels, the even one for RTP and the odd one for
                // RTCP, so track 1 sends media on 2 * 1 = 2.
                EXPECT_EQ(p.channel, 2);
                EXPECT_EQ(p.ssrc, 0x11223344u);
                EXPECT_EQ(p.pt, enc->payloadType());
                EXPECT_LE(p.rtp.size(), kRtpHeaderSize + kRtpMaxPayload);
                if (g711) {
                    // Samples run on from packet to packet.
                    EXPECT_EQ(p.stamp - pkts[0].stamp, i * kRtpMaxPayload);
                } else {
                    EXPECT_EQ(p.stamp, pkts[0].stamp) << "one time for all packets of a frame";
                }
                // got keeps growing across the frames of a case and is compared once, after the
                // last one.
                ASSERT_TRUE(dec.input(p.rtp.data(), p.rtp.size(), got));
                if (!video && i + 1 == pkts.size() && c.track->getCodecId() == CodecAAC) {
                    EXPECT_TRUE(p.marker) << "the last packet of an AU carries the marker";
                }
            }
            if (video) {
                EXPECT_TRUE(pkts.back().marker) << "a picture ends with the marker";
            }
            packets += pkts.size();
            ms += 40;
        }
        EXPECT_GE(packets, c.min_packets);
        if (g711) {
            // A sample stream: packet boundaries are not frame boundaries.
            std::string a, b;
            // A long G.711 frame comes back in several pieces, so only the joined bytes can be
            // compared.
            for (auto &f : got) a += f;
            for (auto &f : expected) b += f;
            EXPECT_EQ(a, b);
        } else {
            // Comparing the lists checks the frame boundaries as well as the bytes.
            EXPECT_EQ(got, expected);
        }
    }
}

// Fragments are laid out as the payload formats say, and sequence numbers run on without a gap.
TEST(RtpPacketizer, FragmentHeadersAndSequence) {
    auto h264 = std::make_shared<H264Track>(kSps, kPps);
    auto enc = RtpEncoder::create(h264, 0, 7);
    RtpBlockWriter w;
    // 0x41 is split over two bytes in each fragment: its upper bits 0x40 go into the FU indicator,
    // giving 0x40 | 28 = 0x5C, and its type 1 into the FU header. The original header byte is not
    // sent again as payload.
    const std::string nal = std::string("\x41", 1) + payload(3000, 1);
    enc->inputFrame(nalFrame(CodecH264, nal, 40), w);
    auto pkts = unpack(*w.finish(40, false));
    ASSERT_EQ(pkts.size(), 3u);
    for (size_t i = 0; i < pkts.size(); ++i) {
        EXPECT_EQ(uint8_t(pkts[i].rtp[12]), 0x40 | 28) << "FU indicator keeps NRI, type 28";
        const uint8_t fu = uint8_t(pkts[i].rtp[13]);
        EXPECT_EQ(fu & 0x1F, 1);
        // The start bit 0x80 is set on the first fragment only, and the end bit 0x40 on the last.
        EXPECT_EQ((fu & 0x80) != 0, i == 0);
        EXPECT_EQ((fu & 0x40) != 0, i == 2);
        EXPECT_EQ(pkts[i].marker, i == 2);
        // Taken relative to the first packet and cut to 16 bits, so the test does not depend on
        // the initial number and survives a wrap: 0 after 65535 still gives 1.
        EXPECT_EQ(uint16_t(pkts[i].seq - pkts[0].seq), i);
        // Video runs on a 90 kHz clock, 90 ticks per millisecond, so 40 ms is 3600.
        EXPECT_EQ(pkts[i].stamp, 40u * 90);
    }
    EXPECT_EQ(enc->nextSeq(), uint16_t(pkts[0].seq + 3));

    // H.265: PayloadHdr type 49 with the layer and TID of the NAL, FU header with its type.
    auto h265 = Factory::getTrackByCodecId(CodecH265);
    auto enc265 = RtpEncoder::create(h265, 0, 7);
    RtpBlockWriter w2;
    enc265->inputFrame(nalFrame(CodecH265, std::string("\x02\x01", 2) + payload(2000, 2), 0), w2);
    auto p265 = unpack(*w2.finish(0, false));
    ASSERT_EQ(p265.size(), 2u);
    // An H.265 NAL header is two bytes with the type shifted left by one. Type 49 gives 0x62 in
    // the first byte, while the second byte, 0x01, is carried over from the NAL unit.
    EXPECT_EQ(uint8_t(p265[0].rtp[12]), 49 << 1);
    EXPECT_EQ(uint8_t(p265[0].rtp[13]), 0x01);
    // The type of the NAL is 0x02 >> 1 = 1, so the two FU headers are 0x81 with the start bit and
    // 0x41 with the end bit.
    EXPECT_EQ(uint8_t(p265[0].rtp[14]), 0x80 | 1);
    EXPECT_EQ(uint8_t(p265[1].rtp[14]), 0x40 | 1);

    // AAC: AU-headers-length 16, AU-size 13 bits, AU-Index 0.
    auto aac = Factory::getTrackByCodecId(CodecAAC, 48000, 2);
    auto enc_aac = RtpEncoder::create(aac, 1, 9);
    RtpBlockWriter w3;
    enc_aac->inputFrame(FrameImp::create(CodecAAC, payload(371, 3), 0), w3);
    auto pa = unpack(*w3.finish(0, false));
    ASSERT_EQ(pa.size(), 1u);
    // The size sits above the 3 index bits: 371 << 3 = 2968 = 0x0B98. The 0x0010 before it is the
    // length of that header in bits.
    EXPECT_EQ(pa[0].rtp.substr(12, 4), std::string("\x00\x10\x0b\x98", 4));
    EXPECT_EQ(pa[0].channel, 2);
}

// Audio RTP time counts samples: frames 23 ms or 24 ms apart in whole milliseconds still step by
// exactly 1024 samples, and a real gap resynchronises.
TEST(RtpPacketizer, AudioTimeCountsSamples) {
    auto aac = Factory::getTrackByCodecId(CodecAAC, 44100, 2);
    auto enc = RtpEncoder::create(aac, 1, 9);
    std::vector<uint32_t> stamps;
    // 1024 samples at 44100 Hz last about 23.22 ms, so whole milliseconds come in steps of 23 or
    // 24. Converting each time directly would give steps of 1014 or 1058 samples. The jump from
    // 116 to 2000 is the real gap.
    for (uint64_t ms : {0, 23, 46, 70, 93, 116, 2000}) {
        RtpBlockWriter w;
        enc->inputFrame(FrameImp::create(CodecAAC, payload(200, 1), ms), w);
        stamps.push_back(unpack(*w.finish(ms, false))[0].stamp);
    }
    // The bound leaves out the last stamp, which follows the gap and is checked below.
    for (size_t i = 1; i + 1 < stamps.size(); ++i) {
        EXPECT_EQ(stamps[i] - stamps[i - 1], 1024u) << i;
    }
    // After the gap the stamp is taken from the frame time again: 2000 ms is 88200 samples.
    EXPECT_EQ(stamps.back(), 2000u * 44100 / 1000);
}

TEST(RtpPacketizer, SenderReportAndBlockChannels) {
    auto aac = Factory::getTrackByCodecId(CodecAAC, 44100, 2);
    auto enc = RtpEncoder::create(aac, 1, 0xAABBCCDD);
    auto sr = enc->makeSenderReport(1000, 1700000000123ULL);
    // A sender report without report blocks is 8 bytes of header and SSRC plus 20 bytes of sender
    // info. The other 8 are the least that the second packet needs for its own header and SSRC.
    ASSERT_GE(sr.size(), 28u + 8);
    // Version 2 in the top two bits, no padding, and a report count of zero.
    EXPECT_EQ(uint8_t(sr[0]), 0x80);
    EXPECT_EQ(uint8_t(sr[1]), 200);
    EXPECT_EQ(sr.substr(4, 4), std::string("\xAA\xBB\xCC\xDD", 4));
    // NTP seconds since 1900 of 1700000000 s since 1970, and the RTP time of stream time 1 s.
    const uint32_t ntp_sec = (uint32_t(uint8_t(sr[8])) << 24) | (uint32_t(uint8_t(sr[9])) << 16) |
                             (uint32_t(uint8_t(sr[10])) << 8) | uint8_t(sr[11]);
    // The sum is 3908988800, which still fits in 32 bits unsigned. The 123 ms go into the fraction
    // word after it, which is not checked here.
    EXPECT_EQ(ntp_sec, 1700000000u + 2208988800u);
    const uint32_t rtp = (uint32_t(uint8_t(sr[16])) << 24) | (uint32_t(uint8_t(sr[17])) << 16) |
                         (uint32_t(uint8_t(sr[18])) << 8) | uint8_t(sr[19]);
    EXPECT_EQ(rtp, 44100u);
    // The report ends at byte 28, so byte 29 is the type field of the next packet in the compound.
    EXPECT_EQ(uint8_t(sr[29]), 202) << "an SDES with the CNAME follows";
    // RTCP lengths are counted in 32-bit words, so the compound has to be padded to a multiple of
    // four.
    EXPECT_EQ(sr.size() % 4, 0u);

    RtpBlockWriter w;
    // Added before the frame on purpose: packets stay in the order in which they were written, so
    // the report is packet 0 and the audio packet 1.
    w.addRtcp(1, sr);
    enc->inputFrame(FrameImp::create(CodecAAC, payload(10, 1), 1000), w);
    auto block = w.finish(1000, true);
    ASSERT_EQ(block->packets().size(), 2u);
    EXPECT_TRUE(block->packets()[0].rtcp());
    EXPECT_EQ(uint8_t(block->data()[1]), 3) << "RTCP of track 1 on channel 3";
    // offset() points at the '$', while packetData() and size() leave out the interleaved header,
    // so this gives back exactly the report.
    EXPECT_EQ(std::string(block->packetData(block->packets()[0]), block->packets()[0].size()), sr);
    EXPECT_FALSE(block->packets()[1].rtcp());
    EXPECT_EQ(uint8_t(block->data()[block->packets()[1].offset() + 1]), 2);
}

TEST(RtpPacketizer, SessionDescription) {
    auto h264 = std::make_shared<H264Track>(kSps, kPps);
    auto aac = Factory::getTrackByCodecId(CodecAAC, 44100, 2);
    auto pcmu = Factory::getTrackByCodecId(CodecG711U, 8000, 1);
    // The static payload type for PCMA is defined for 8000 Hz only, so at 16000 Hz the track needs
    // a dynamic type, here 97 for track 1.
    auto pcma16 = Factory::getTrackByCodecId(CodecG711A, 16000, 1);
    auto sdp = makeSdp({RtpEncoder::create(h264, 0, 1), RtpEncoder::create(aac, 1, 2)}, "live/cam");
    // Each line is searched for on its own, so their order is not checked. profile-level-id
    // repeats bytes 1 to 3 of the SPS, and config 1210 packs AAC-LC (2), frequency index 4 for
    // 44100 Hz and 2 channels into 5, 4 and 4 bits.
    for (auto line : {"v=0\r\n", "s=live/cam\r\n", "t=0 0\r\n", "a=control:*\r\n", "m=video 0 RTP/AVP 96\r\n",
                      "a=rtpmap:96 H264/90000\r\n",
                      "a=fmtp:96 "
                      "packetization-mode=1;profile-level-id=64000D;sprop-parameter-sets="
                      "Z2QADazZQUH6EAAAAwAQAAADAyDxQplg,aOvjyyLA\r\n",
                      "a=control:trackID=0\r\n", "m=audio 0 RTP/AVP 97\r\n", "a=rtpmap:97 MPEG4-GENERIC/44100/2\r\n",
                      "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
                      "indexdeltalength=3;config=1210\r\n",
                      "a=control:trackID=1\r\n"}) {
        EXPECT_NE(sdp.find(line), std::string::npos) << line << " in\n" << sdp;
    }
    auto g711 = makeSdp({RtpEncoder::create(pcmu, 0, 1), RtpEncoder::create(pcma16, 1, 2)}, "x");
    // Searching for both lines as one string also checks that the rtpmap directly follows its
    // media line.
    EXPECT_NE(g711.find("m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"), std::string::npos) << g711;
    EXPECT_NE(g711.find("m=audio 0 RTP/AVP 97\r\na=rtpmap:97 PCMA/16000\r\n"), std::string::npos) << g711;
}

// RFC 2617 section 3.5: Mufasa, "Circle Of Life", realm testrealm@host.com.
TEST(RtspAuth, DigestAndBasic) {
    const std::string realm = "testrealm@host.com";
    const std::string nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
    const std::string header = "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
                               "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", qop=auth, "
                               "nc=00000001, cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\", "
                               "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
    RtspAuthorization auth;
    ASSERT_TRUE(parseRtspAuthorization(header, auth));
    EXPECT_TRUE(auth.isDigest());
    EXPECT_EQ(auth.user, "Mufasa");
    EXPECT_EQ(auth.param("uri"), "/dir/index.html");
    EXPECT_TRUE(checkDigest(auth, "GET", realm, nonce, "Circle Of Life", false));
    // With the last argument true the password parameter is taken as an HA1 hash, so a server can
    // check a client without keeping the clear password.
    EXPECT_TRUE(checkDigest(auth, "GET", realm, nonce, digestHa1("Mufasa", realm, "Circle Of Life"), true));
    // Each row changes one input and keeps the rest right. The nonce row shows that the header's
    // nonce must equal the one passed in, not merely agree with its own response.
    struct Bad {
        const char *why;
        std::string method, realm, nonce, password;
    } bad[] = {
        {"wrong password", "GET", realm, nonce, "circle of life"},
        {"other method", "DESCRIBE", realm, nonce, "Circle Of Life"},
        {"other realm", "GET", "other", nonce, "Circle Of Life"},
        {"other nonce", "GET", realm, "0123", "Circle Of Life"},
    };
    for (auto &b : bad) {
        EXPECT_FALSE(checkDigest(auth, b.method, b.realm, b.nonce, b.password, false)) << b.why;
    }

    // The plain form (no qop), as most RTSP clients answer.
    RtspAuthorization plain;
    // Without qop the response is MD5(HA1:nonce:HA2), where HA2 is the MD5 of method and URI; nc
    // and cnonce take no part.
    ASSERT_TRUE(parseRtspAuthorization(
        "Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"rtsp://h/a/b\", "
        "response=\"" +
            toolkit::MD5(digestHa1("u", "r", "p") + ":n:" + toolkit::MD5("DESCRIBE:rtsp://h/a/b").hexdigest())
                .hexdigest() +
            "\"",
        plain));
    EXPECT_TRUE(checkDigest(plain, "DESCRIBE", "r", "n", "p", false));
    EXPECT_FALSE(checkDigest(plain, "DESCRIBE", "r", "n", "q", false));

    RtspAuthorization basic;
    // The split is at the first colon, so the password may contain more of them: here it is
    // "pa:ss".
    ASSERT_TRUE(parseRtspAuthorization("Basic " + base64Encode("user:pa:ss"), basic));
    EXPECT_TRUE(basic.isBasic());
    EXPECT_EQ(basic.user, "user");
    EXPECT_TRUE(checkBasic(basic, "r", "pa:ss", false));
    EXPECT_TRUE(checkBasic(basic, "r", digestHa1("user", "r", "pa:ss"), true));
    EXPECT_FALSE(checkBasic(basic, "r", "pass", false));
    // Credentials of one scheme do not pass the check of the other, even with the right password.
    EXPECT_FALSE(checkDigest(basic, "DESCRIBE", "r", "n", "pa:ss", false));

    // These have to fail while parsing, before a password check is reached: among them are a
    // scheme without parameters, an unknown scheme and a quoted value that is not closed.
    for (auto v : {"", "Digest", "Bearer abc", "Basic !!!",
                   "Basic "
                   "dXNlcg==",
                   "Digest username=\"u"}) {
        EXPECT_FALSE(parseRtspAuthorization(v, auth)) << v;
    }
    // The challenge offers no qop, so a client answers it in the plain form tested above.
    EXPECT_EQ(makeDigestChallenge("r", "n"), "Digest realm=\"r\", nonce=\"n\", algorithm=MD5");
}
