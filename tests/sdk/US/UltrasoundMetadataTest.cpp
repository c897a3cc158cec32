/*
 * Tests how UltrasoundMetadata writes its fields to Properties with configuration() and reads them
 * back with configure(), including a round trip through XML. It also tests that equality covers
 * every field exactly, and that copies compare equal even when a field is NaN. Each test starts
 * from sample(), which gives all ten fields a value.
 */
#include <velquari/Core/Properties.h>
#include <velquari/US/UltrasoundMetadata.h>

#include <gtest/gtest.h>

#include <functional>
#include <limits>

using namespace Velquari;

namespace
{
	// Gives every field a value. Equality is exact, so each value must come back exactly after the
	// round trips below.
	UltrasoundMetadata sample()
	{
		UltrasoundMetadata m;
		m.mode = 6;
		m.harmonic = true;
		m.depthStart = 2.5;
		m.depthEnd = 80.25;
		m.numberOfLines = 128;
		m.samplesPerLine = 2048;
		m.focalDepth = 40.125;
		m.transmitFrequency = 5.2e6;
		m.speedOfSound = 1540000;
		m.scanConverted = true;
		return m;
	}
}

TEST(UltrasoundMetadata, KeysAreTheFieldNames)
{
	Properties p;
	sample().configuration(&p);
	// The keys must be exactly the ten field names, in this order.
	EXPECT_EQ(p.paramKeys(), (std::vector<std::string>{"mode", "harmonic", "depthStart", "depthEnd", "numberOfLines",
	                                                    "samplesPerLine", "focalDepth", "transmitFrequency",
	                                                    "speedOfSound", "scanConverted"}));
	double frequency = 0;
	EXPECT_TRUE(p.param("transmitFrequency", frequency));
	EXPECT_EQ(frequency, 5.2e6);
	bool harmonic = false;
	EXPECT_TRUE(p.param("harmonic", harmonic));
	EXPECT_TRUE(harmonic);
	// The id is the name the component factory registers it under.
	EXPECT_EQ(UltrasoundMetadata().id(), "UltrasoundMetadata");
}

TEST(UltrasoundMetadata, RoundTripThroughXml)
{
	Properties p("metadata");
	sample().configuration(&p);
	const auto read = Properties::fromXml(p.toXml());
	ASSERT_NE(read, nullptr);
	UltrasoundMetadata restored;
	restored.configure(read.get());
	// Equality is exact, so doubles such as 5.2e6 and 80.25 must survive the XML text unchanged.
	EXPECT_TRUE(restored == sample());
}

TEST(UltrasoundMetadata, MissingKeysKeepTheirValues)
{
	UltrasoundMetadata m = sample();
	Properties p;
	p.setParam("depthEnd", 120.0);
	p.setParam("numberOfLines", "many");
	// depthEnd takes the new 120. "many" is not a number, so numberOfLines keeps 128, and fields
	// without a key keep their values.
	m.configure(&p);
	// A null Properties pointer must leave every field unchanged.
	m.configure(nullptr);
	UltrasoundMetadata expected = sample();
	expected.depthEnd = 120;
	EXPECT_TRUE(m == expected);
}

TEST(UltrasoundMetadata, EveryFieldTakesPartInEquality)
{
	// Each entry changes one field only. Adding 1e-12 to depthStart or 0.5 to speedOfSound must
	// already break equality, so no tolerance is applied.
	const std::vector<std::pair<const char*, std::function<void(UltrasoundMetadata&)>>> changes = {
	    {"mode", [](UltrasoundMetadata& m) { m.mode = 5; }},
	    {"harmonic", [](UltrasoundMetadata& m) { m.harmonic = false; }},
	    {"depthStart", [](UltrasoundMetadata& m) { m.depthStart += 1e-12; }},
	    {"depthEnd", [](UltrasoundMetadata& m) { m.depthEnd = -m.depthEnd; }},
	    {"numberOfLines", [](UltrasoundMetadata& m) { m.numberOfLines = 127; }},
	    {"samplesPerLine", [](UltrasoundMetadata& m) { m.samplesPerLine = 0; }},
	    {"focalDepth", [](UltrasoundMetadata& m) { m.focalDepth = std::numeric_limits<double>::quiet_NaN(); }},
	    {"transmitFrequency", [](UltrasoundMetadata& m) { m.transmitFrequency = 5.2e6 + 1; }},
	    {"speedOfSound", [](UltrasoundMetadata& m) { m.speedOfSound = 1540000.5; }},
	    {"scanConverted", [](UltrasoundMetadata& m) { m.scanConverted = false; }},
	};
	const UltrasoundMetadata reference = sample();
	EXPECT_TRUE(reference == sample());
	for (const auto& [name, change] : changes)
	{
		UltrasoundMetadata changed = sample();
		change(changed);
		// All three comparison forms must agree for every changed field.
		EXPECT_FALSE(changed == reference) << name;
		EXPECT_TRUE(changed != reference) << name;
		EXPECT_FALSE(reference.equals(changed)) << name;
	}
}

TEST(UltrasoundMetadata, CopiesEqualTheirOriginalEvenWithNaN)
{
	UltrasoundMetadata m = sample();
	// NaN never equals itself under IEEE comparison, yet a clone and a copy must still compare
	// equal to the original.
	m.focalDepth = std::numeric_limits<double>::quiet_NaN();
	const auto clone = m.clone();
	EXPECT_TRUE(clone->equals(m));
	EXPECT_TRUE(UltrasoundMetadata(m) == m);
}
