// The MQTT front end's pieces that need no broker: the deadband, broker URLs, topics, the outgoing
// queue and the errors Start gives for a bad configuration.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "../support/fake_service.h"
#include "broker.h"
#include "mqtt/connection.h"
#include "mqtt/mqtt.h"
#include "mqtt/outbox.h"
#include "mqtt/payload.h"
#include "mqtt/topics.h"
#include "test_plant.h"
#include "values/write.h"

namespace westnet::gateway::mqtt {
namespace {

using testing::TestPoint;
using Words = std::vector<std::uint16_t>;

TEST(MqttDeadband, PublishesOnlyPastItOrOnQuality) {
    auto sample = [](Words values, Quality quality = Quality::Good) {
        PointSample s;
        s.values = std::move(values);
        s.quality = quality;
        return s;
    };
    const LastPublished last{true, {100}, Quality::Good};
    const LastPublished lastBlock{true, {100, 200}, Quality::Good};
    const PointConfig word = TestPoint("w", 1, 0, -1, 0, false, 5);
    const PointConfig bit = TestPoint("b", 1, 0, 3, 0, false, 5);
    const PointConfig block = TestPoint("k", 1, 0, -1, 2, false, 5);
    struct Case {
        const PointConfig& point;
        LastPublished last;
        PointSample now;
        bool publish;
    };
    const Case cases[] = {
        {word, {}, sample({100}), true},  // never published
        {word, last, sample({100}), false},
        {word, last, sample({105}), false},
        {word, last, sample({106}), true},
        {word, last, sample({94}), true},
        {word, last, sample({100}, Quality::Stale), true},
        {word, {true, {}, Quality::Bad}, sample({}, Quality::Bad), false},
        {bit, {true, {0}, Quality::Good}, sample({1}), true},  // a bit ignores the deadband
        {block, lastBlock, sample({104, 196}), false},
        {block, lastBlock, sample({100, 206}), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WorthPublishing(c.point, c.last, c.now), c.publish)
            << c.point.name << " " << (c.now.values.empty() ? -1 : c.now.values[0]);
    }
}

// Typed points: the deadband is in engineering units, and the payload
// carries the engineering value with its raw words and unit.
TEST(MqttPointPayload, TypedPointsInEngineeringUnits) {
    PointConfig tenths = TestPoint("t", 1, 0, -1, 0, false, 0.5);
    tenths.format.type = values::Type::Int16;
    tenths.format.scaled = true;
    tenths.format.scale = {0, 10, 0, 1};
    tenths.unit = "°C";
    PointConfig total = TestPoint("c", 1, 0, -1, 0, false, 5);
    total.format.type = values::Type::Int32;
    PointConfig pair = TestPoint("p", 1, 0, -1, 2, false, 0);
    pair.format.type = values::Type::Float32;
    const auto sample = [](std::vector<std::uint16_t> values) {
        PointSample s;
        s.values = std::move(values);
        s.quality = Quality::Good;
        return s;
    };
    struct Case {
        const PointConfig& point;
        std::vector<std::uint16_t> last;
        std::vector<std::uint16_t> now;
        bool publish;
    };
    const Case cases[] = {
        {tenths, {100}, {104}, false},             // 10.0 -> 10.4 °C
        {tenths, {100}, {106}, true},              // 10.0 -> 10.6 °C
        {tenths, {0}, {0xFFFB}, false},            // 0 -> -0.5 °C: the words moved by 65531
        {total, {0xFFFF, 0xFFFF}, {0, 0}, false},  // -1 -> 0
        {total, {0xFFFF, 0xFFFF}, {5, 0}, true},   // -1 -> 5
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WorthPublishing(c.point, {true, c.last, Quality::Good}, sample(c.now)), c.publish)
            << c.point.name << " " << c.now[0];
    }
    EXPECT_EQ(
        PointPayload(tenths, sample({0xFD8F}))
            .rfind("{\"value\": -62.5, \"raw\": 64911, \"unit\": \"°C\", \"quality\": \"good\"", 0),
        0u)
        << PointPayload(tenths, sample({0xFD8F}));
    EXPECT_EQ(
        PointPayload(pair, sample({0x8000, 0x4292, 0, 0x7FC0}))
            .rfind("{\"values\": [73.25, null], \"raw\": [32768, 17042, 0, 32704], \"quality\"", 0),
        0u)
        << "a NaN is no value";
    const PointConfig plain = TestPoint("w", 1, 0, -1, 0, false, 0);
    EXPECT_EQ(PointPayload(plain, sample({221})).rfind("{\"value\": 221, \"quality\"", 0), 0u)
        << "a plain word point's payload is as it was";
}

TEST(MqttBrokerUrl, HostPortAndTls) {
    struct Case {
        std::string url;
        bool ok;
        std::string host;
        int port;
        bool tls;
    };
    const Case cases[] = {
        {"mqtt://127.0.0.1:1883", true, "127.0.0.1", 1883, false},
        {"mqtt://broker.plant", true, "broker.plant", 1883, false},
        {"mqtts://broker.plant", true, "broker.plant", 8883, true},
        {"mqtt://[::1]:1884", true, "::1", 1884, false},
        {"tcp://broker", false, "", 0, false},
        {"mqtt://", false, "", 0, false},
        {"mqtt://broker:", false, "", 0, false},
        {"mqtt://broker:65536", false, "", 0, false},
        {"mqtt://user:secret@broker", false, "", 0, false},
        {"mqtt://broker/topic", false, "", 0, false},
        {"mqtt://::1", false, "", 0, false},
    };
    for (const Case& c : cases) {
        BrokerAddress broker;
        std::string error;
        ASSERT_EQ(ParseBrokerUrl(c.url, broker, error), c.ok) << c.url << ": " << error;
        if (c.ok) {
            EXPECT_EQ(broker.host, c.host) << c.url;
            EXPECT_EQ(broker.port, c.port) << c.url;
            EXPECT_EQ(broker.tls, c.tls) << c.url;
        } else {
            EXPECT_NE(error.find(c.url), std::string::npos) << "names the URL: " << error;
        }
    }
}

TEST(MqttTopics, NamesStationsAndClashes) {
    Plant plant = testing::TestPlant("mqtt://127.0.0.1");
    TopicTable topics;
    std::string error;
    ASSERT_TRUE(topics.Build(plant, error)) << error;
    EXPECT_EQ(topics.Status(), "westnet/status");
    EXPECT_EQ(topics.Point(topics.Index(0, 0)).value, "westnet/north/boiler/temperature");
    ASSERT_EQ(topics.Stations().size(), 2u);
    EXPECT_EQ(topics.Stations()[1].state, "westnet/north/station/02/state");
    std::size_t index = 99;
    ASSERT_TRUE(topics.FindSet("westnet/north/block/set", index));
    EXPECT_EQ(index, topics.Index(0, testing::kBlock));
    EXPECT_FALSE(topics.FindSet("westnet/north/block", index));

    const std::pair<std::string, std::string> bad[] = {
        {"pump/set", "also the topic"},  // the /set topic of "pump"
        {"boiler/+", "wildcards"},
    };
    for (const auto& [name, why] : bad) {
        Plant clash = plant;
        clash.lines[0].points.push_back(TestPoint(name, 1, 30, -1, 0, false));
        clash.lines[0].points.back().fileLine = 42;
        EXPECT_FALSE(topics.Build(clash, error)) << name;
        EXPECT_NE(error.find(why), std::string::npos) << error;
        EXPECT_NE(error.find("test.toml:42"), std::string::npos) << error;
    }
}

TEST(MqttOutbox, KeepsTheLatestPerTopicInItsPlace) {
    Outbox outbox(3);
    EXPECT_EQ(outbox.Add({"a", "1"}), Outbox::Put::Queued);
    EXPECT_EQ(outbox.Add({"b", "1"}), Outbox::Put::Queued);
    EXPECT_EQ(outbox.Add({"a", "2"}), Outbox::Put::Superseded);
    EXPECT_EQ(outbox.Add({"c", "1"}), Outbox::Put::Queued);
    EXPECT_EQ(outbox.Add({"d", "1"}), Outbox::Put::Dropped);
    EXPECT_EQ(outbox.Add({"c", "2"}), Outbox::Put::Superseded);  // full, but c waits already
    outbox.AddFirst({"s", "online"});
    outbox.Restore({"b", "0"});  // older than the waiting "b"
    std::vector<std::string> out;
    Outbox::Message m;
    while (outbox.Take(m)) {
        out.push_back(m.topic + "=" + m.payload);
    }
    EXPECT_EQ(out, (std::vector<std::string>{"s=online", "a=2", "b=1", "c=2"}));
    outbox.Restore({"b", "0"});  // nothing newer waits now
    ASSERT_TRUE(outbox.Take(m));
    EXPECT_EQ(m.payload, "0");
}

TEST(MqttStart, RefusesCredentialsItCannotUse) {
    testing::ScratchDir dir;
    const std::string secret = dir.Write("secret", "s3cret\nignored\n");
    struct Case {
        std::string user;
        std::string passwordFile;
        std::string url;
        std::string caFile;
        std::string mentions;
    };
    const Case cases[] = {
        {"gw", dir.Path() + "/missing", "mqtt://127.0.0.1", "", "mqtt_password_file"},
        {"gw", dir.Write("empty", "\n"), "mqtt://127.0.0.1", "", "empty"},
        {"", secret, "mqtt://127.0.0.1", "", "mqtt_username"},
        {"gw", secret, "mqtts://127.0.0.1", dir.Path() + "/no-ca.pem", "mqtt_ca_file"},
        {"", "", "mqtt://user:pw@127.0.0.1", "", "mqtt_username and mqtt_password_file"},
        {"", "", "", "", "[gateway] mqtt"},
    };
    for (const Case& c : cases) {
        Plant plant = testing::TestPlant(c.url);
        plant.gateway.mqttUsername = c.user;
        plant.gateway.mqttPasswordFile = c.passwordFile;
        plant.gateway.mqttCaFile = c.caFile;
        testing::FakeService service(plant);
        std::unique_ptr<FrontEnd> front = MakeMqttFrontEnd(service);
        std::string error;
        EXPECT_FALSE(front->Start(error)) << c.mentions;
        EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
    }
    // A client certificate: both files, readable, and only over TLS.
    const std::string pem = dir.Write("client.pem", "-----BEGIN CERTIFICATE-----\n");
    const std::string key = dir.Write("client.key", "-----BEGIN PRIVATE KEY-----\n");
    const Case certCases[] = {
        {pem, key, "mqtt://127.0.0.1", "", "only over mqtts://"},
        {pem, "", "mqtts://127.0.0.1", "", "without mqtt_key_file"},
        {"", key, "mqtts://127.0.0.1", "", "without mqtt_cert_file"},
        {dir.Path() + "/none.pem", key, "mqtts://127.0.0.1", "", "mqtt_cert_file = \""},
        {pem, dir.Path() + "/none.key", "mqtts://127.0.0.1", "", "mqtt_key_file = \""},
        {pem, dir.Path(), "mqtts://127.0.0.1", "", "not a file"},
        {pem, dir.Write("blank.key", ""), "mqtts://127.0.0.1", "", "empty"},
    };
    for (const Case& c : certCases) {
        Plant plant = testing::TestPlant(c.url);
        plant.gateway.mqttCertFile = c.user;
        plant.gateway.mqttKeyFile = c.passwordFile;
        ConnectionSettings settings;
        std::string error;
        EXPECT_FALSE(LoadConnectionSettings(plant.gateway, settings, error)) << c.mentions;
        EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
    }
    {
        Plant plant = testing::TestPlant("mqtts://127.0.0.1");
        plant.gateway.mqttCertFile = pem;
        plant.gateway.mqttKeyFile = key;
        ConnectionSettings settings;
        std::string error;
        ASSERT_TRUE(LoadConnectionSettings(plant.gateway, settings, error)) << error;
        EXPECT_EQ(settings.certFile, pem);
        EXPECT_EQ(settings.keyFile, key);
    }

    ConnectionSettings settings;
    std::string error;
    Plant plant = testing::TestPlant("mqtt://127.0.0.1");
    plant.gateway.mqttUsername = "gw";
    plant.gateway.mqttPasswordFile = secret;
    ASSERT_TRUE(LoadConnectionSettings(plant.gateway, settings, error)) << error;
    EXPECT_EQ(settings.password, "s3cret");
}

// A /set payload's length is looked at before a byte of it is: a payload of
// 100 MB behind a page nobody may read is refused without a fault, as a copy
// would take one.
TEST(MqttSetPayload, RefusedOnItsLengthBeforeAnyCopy) {
    const std::size_t huge = 100U << 20;
    void* guarded = mmap(nullptr, huge, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(guarded, MAP_FAILED);
    std::string text = "left";
    std::string reason;
    EXPECT_FALSE(SetPayloadText(guarded, static_cast<int>(huge), text, reason));
    EXPECT_EQ(reason, "longer than 4096 bytes");
    EXPECT_EQ(text, "left");
    EXPECT_FALSE(SetPayloadText(guarded, static_cast<int>(kMaxWriteText) + 1, text, reason));
    munmap(guarded, huge);

    const std::string block = "[" + std::string(4000, ' ') + "1]";
    struct Case {
        const void* payload;
        int length;
        bool ok;
        std::string text;
    };
    const Case cases[] = {
        {nullptr, 0, true, ""},
        {"42", 2, true, "42"},
        {block.data(), static_cast<int>(block.size()), true, block},
        {"x", -1, false, ""},
    };
    for (const Case& c : cases) {
        text = "left";
        EXPECT_EQ(SetPayloadText(c.payload, c.length, text, reason), c.ok) << c.length;
        if (c.ok) {
            EXPECT_EQ(text, c.text);
        }
    }
}

}  // namespace
}  // namespace westnet::gateway::mqtt
