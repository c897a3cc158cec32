/*
 * Checks how each geometry in the shared table is written to and read from Properties.
 * configuration writes exactly the type's own parameter keys plus type, coordinateSystem and
 * offset, with both image descriptors as sub-blocks. FrameGeometry::create rebuilds a geometry
 * from the type key, including after an XML round trip, and configure overwrites an existing
 * geometry of the same type. The edge tests cover missing or unreadable keys, properties of
 * another type, null properties and a sector's derived depth, which is not written.
 */
#include "FrameGeometryCases.h"

#include <velquari/Core/Properties.h>
#include <support/LogCapture.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace Velquari;
using Velquari::Testing::GeometryCase;

namespace
{
	class FrameGeometryPersistence : public testing::TestWithParam<GeometryCase>
	{
	};

	// Sets both descriptors, coordinate system 1 and an offset, so the written properties include
	// every key and the round trip must restore each of them.
	std::unique_ptr<FrameGeometry> withDescriptors(std::unique_ptr<FrameGeometry> g)
	{
		ImageDescriptor d(5122, 128, 256, 3, 2);
		d.spacing = {0.3, 0.15, 1};
		g->setImgDescPrescan(d);
		ImageDescriptor s(5121, 300, 400);
		s.spacing = {0.2, 0.2, 1};
		g->setImgDesc(s);
		g->setCoordinateSystem(1);
		g->setOffset({1.5, -2.25});
		return g;
	}

	std::set<std::string> keys(const Properties& p)
	{
		const auto k = p.paramKeys();
		return {k.begin(), k.end()};
	}

	// Maps each type to the name written under "type" and the parameter keys of that type alone.
	// Sector has no depth key.
	const std::map<FrameGeometry::Type, std::pair<std::string, std::set<std::string>>> kTypeKeys = {
	    {FrameGeometry::Type::Linear, {"linear", {"width", "depth", "steeringAngle"}}},
	    {FrameGeometry::Type::ConvexSteered, {"convexSteered", {"shortRadius", "openingAngle", "depth", "steeringAngle"}}},
	    {FrameGeometry::Type::Sector, {"sector", {"openingAngle", "shortRadius", "longRadius", "bottomCurvature"}}},
	    {FrameGeometry::Type::Convex, {"convex", {"shortRadius", "openingAngle", "depth"}}},
	};
}

TEST_P(FrameGeometryPersistence, WritesTheDocumentedKeys)
{
	const GeometryCase& c = GetParam();
	const auto g = withDescriptors(c.make());
	Properties p;
	g->configuration(&p);

	const auto& [typeName, ownKeys] = kTypeKeys.at(c.type);
	std::set<std::string> expected = ownKeys;
	// These keys are written for every type; the descriptor sub-blocks are not among the top-level
	// parameter keys.
	expected.insert({"type", "coordinateSystem", "offset"});
	EXPECT_EQ(keys(p), expected);
	std::string type;
	EXPECT_TRUE(p.param("type", type));
	EXPECT_EQ(type, typeName);
	// typeName returns the same string that configuration writes under "type".
	EXPECT_STREQ(FrameGeometry::typeName(c.type), typeName.c_str());

	const std::set<std::string> descriptorKeys = {"pixelType", "channels", "width", "height", "slices", "spacing"};
	for (const char* block : {"imgDesc", "imgDescPrescan"})
	{
		ASSERT_NE(p.subProperties(block), nullptr) << block;
		EXPECT_EQ(keys(*p.subProperties(block)), descriptorKeys) << block;
	}
	int channels = 0;
	// The prescan descriptor was built with 2 as its last argument, and 2 is the channel count
	// read back.
	EXPECT_TRUE(p.subProperties("imgDescPrescan")->param("channels", channels));
	EXPECT_EQ(channels, 2);
}

TEST_P(FrameGeometryPersistence, RoundTripThroughXmlRecreatesTheGeometry)
{
	const GeometryCase& c = GetParam();
	const auto g = withDescriptors(c.make());
	Properties p("frameGeometry");
	g->configuration(&p);
	std::string error;
	// Serialises to XML text and parses it back; on failure, read is null and error holds the
	// reason.
	const auto read = Properties::fromXml(p.toXml(), &error);
	ASSERT_NE(read, nullptr) << error;

	// create picks the concrete class from the type key and takes the remaining values from the
	// same properties.
	const auto restored = FrameGeometry::create(read.get());
	ASSERT_NE(restored, nullptr);
	EXPECT_EQ(restored->type(), c.type);
	EXPECT_TRUE(restored->isSimilar(*g, true, 0));
	EXPECT_EQ(restored->imgDesc(), g->imgDesc());
	EXPECT_EQ(restored->imgDescPrescan(), g->imgDescPrescan());
	EXPECT_EQ(restored->packedParameters(), g->packedParameters());
}

TEST_P(FrameGeometryPersistence, ConfigureOverwritesAnExistingGeometry)
{
	const GeometryCase& c = GetParam();
	const auto g = withDescriptors(c.make());
	Properties p;
	g->configuration(&p);
	// The target is built from the arguments 1, 2, 3, 4, and three-argument types ignore the
	// fourth. Every parameter and descriptor must be overwritten for it to match.
	auto target = c.make({1, 2, 3, 4});
	target->configure(&p);
	EXPECT_TRUE(target->isSimilar(*g, true, 0));
}

INSTANTIATE_TEST_SUITE_P(Table, FrameGeometryPersistence, testing::ValuesIn(Velquari::Testing::geometryCases()),
                         Velquari::Testing::caseName);

TEST(FrameGeometryPersistenceEdges, MissingKeysKeepTheirValues)
{
	FrameGeometryConvexSteered g(40, 30, 100, 10);
	// Coordinate system 2 and a prescan descriptor are set so the test can see configure keep them
	// when their keys are absent.
	g.setCoordinateSystem(2);
	ImageDescriptor d(5126, 64, 128);
	g.setImgDescPrescan(d);
	Properties p;
	p.setParam("depth", 80.0);
	// A value that is not a number is not applied, so the steering angle stays at 10.
	p.setParam("steeringAngle", "not a number");
	// A sub-block with only height changes only that field of the prescan descriptor. With no
	// imgDesc block, imgDesc stays a default descriptor.
	p.subProperties("imgDescPrescan", true)->setParam("height", 256);
	g.configure(&p);
	EXPECT_EQ(g.depth(), 80);
	EXPECT_EQ(g.shortRadius(), 40);
	EXPECT_EQ(g.openingAngle(), 30);
	EXPECT_EQ(g.steeringAngle(), 10);
	EXPECT_EQ(g.coordinateSystem(), 2);
	d.height = 256;
	EXPECT_EQ(g.imgDescPrescan(), d);
	EXPECT_EQ(g.imgDesc(), ImageDescriptor());
}

TEST(FrameGeometryPersistenceEdges, ConfigureFromAnotherTypeChangesNothing)
{
	Properties p;
	FrameGeometrySector(30, 10, 90, 0).configuration(&p);
	FrameGeometryConvex g(60, 30, 100);
	Testing::LogCapture log;
	// Properties of type sector are refused with a warning, and the convex geometry keeps all its
	// values.
	g.configure(&p);
	EXPECT_TRUE(g.isSimilar(FrameGeometryConvex(60, 30, 100), true, 0));
	EXPECT_TRUE(log.contains(Log::Warning, "FrameGeometry",
	                         "Cannot configure a convex frame geometry from properties of type \"sector\""));
}

TEST(FrameGeometryPersistenceEdges, CreateNeedsAKnownType)
{
	Testing::LogCapture log;
	// Null properties, or properties without a type, give null without a warning; only a named but
	// unknown type warns.
	EXPECT_EQ(FrameGeometry::create(nullptr), nullptr);
	Properties p;
	p.setParam("depth", 50.0);
	EXPECT_EQ(FrameGeometry::create(&p), nullptr);
	EXPECT_EQ(log.count(Log::Warning), 0);

	p.setParam("type", "trapezoid");
	EXPECT_EQ(FrameGeometry::create(&p), nullptr);
	EXPECT_TRUE(log.contains(Log::Warning, "FrameGeometry", "Unknown frame geometry type \"trapezoid\""));

	p.setParam("type", "linear");
	const auto linear = FrameGeometry::create(&p);
	ASSERT_NE(linear, nullptr);
	EXPECT_EQ(linear->type(), FrameGeometry::Type::Linear);
	// The linear geometry takes the one key given, depth 50.
	EXPECT_EQ(linear->depth(), 50);
}

TEST(FrameGeometryPersistenceEdges, NullPropertiesAreIgnored)
{
	FrameGeometryLinear g(40, 60, 5);
	// Null properties are ignored on both read and write.
	g.configure(nullptr);
	g.configuration(nullptr);
	EXPECT_TRUE(g.isSimilar(FrameGeometryLinear(40, 60, 5), true, 0));
}

TEST(FrameGeometryPersistenceEdges, SectorDepthMovesTheLongRadius)
{
	FrameGeometrySector g(30, 20, 120, 0.5);
	// The depth is longRadius minus shortRadius: 120 - 20 = 100. Setting it to 60 keeps the short
	// radius and moves the long radius to 20 + 60 = 80.
	EXPECT_EQ(g.depth(), 100);
	g.setDepth(60);
	EXPECT_EQ(g.shortRadius(), 20);
	EXPECT_EQ(g.longRadius(), 80);
	// The depth is derived, so it is not stored.
	Properties p;
	g.configuration(&p);
	EXPECT_FALSE(p.contains("depth"));
}
