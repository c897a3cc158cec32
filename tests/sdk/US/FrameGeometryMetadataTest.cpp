/*
 * Checks FrameGeometryMetadata, the data component that owns one frame geometry or none. Copies
 * and assignments give the target its own geometry, and self-assignment keeps the existing one.
 * Equality compares geometries to within 0.001 and ignores their image descriptors. configuration
 * writes the geometry's properties, and configure rebuilds a geometry from them only when they
 * name a known type. Otherwise configure keeps the current geometry and warns about an unknown
 * name.
 */
#include <velquari/Core/Properties.h>
#include <velquari/US/FrameGeometryConvex.h>
#include <velquari/US/FrameGeometryLinear.h>
#include <velquari/US/FrameGeometryMetadata.h>
#include <velquari/US/FrameGeometrySector.h>
#include <support/LogCapture.h>

#include <gtest/gtest.h>

using namespace Velquari;

namespace
{
	FrameGeometryMetadata convexMetadata()
	{
		auto g = std::make_unique<FrameGeometryConvex>(60, 30, 100);
		g->setImgDescPrescan(ImageDescriptor(5126, 128, 512));
		// The geometry is moved in, so the metadata owns it from here on.
		return FrameGeometryMetadata(std::move(g));
	}
}

TEST(FrameGeometryMetadata, CopiesAreDeep)
{
	const FrameGeometryMetadata original = convexMetadata();
	FrameGeometryMetadata copy(original);
	ASSERT_NE(copy.frameGeometry(), nullptr);
	EXPECT_NE(copy.frameGeometry(), original.frameGeometry());
	EXPECT_TRUE(copy.frameGeometry()->isSimilar(*original.frameGeometry(), true, 0));

	// Changing the copy's depth leaves the original at 100, which shows the copy has a separate
	// geometry.
	copy.frameGeometry()->setDepth(40);
	EXPECT_EQ(original.frameGeometry()->depth(), 100);

	FrameGeometryMetadata assigned;
	assigned = original;
	ASSERT_NE(assigned.frameGeometry(), nullptr);
	EXPECT_NE(assigned.frameGeometry(), original.frameGeometry());
	EXPECT_TRUE(assigned.frameGeometry()->isSimilar(*original.frameGeometry(), true, 0));

	// Assigning an empty metadata clears the geometry, and a copy of an empty one stays empty.
	assigned = FrameGeometryMetadata();
	EXPECT_EQ(assigned.frameGeometry(), nullptr);
	EXPECT_EQ(FrameGeometryMetadata(FrameGeometryMetadata()).frameGeometry(), nullptr);
}

TEST(FrameGeometryMetadata, SelfAssignmentKeepsTheGeometry)
{
	FrameGeometryMetadata m = convexMetadata();
	const FrameGeometry* before = m.frameGeometry();
	FrameGeometryMetadata& alias = m;
	// Assigning through a reference to itself must keep the very same geometry object, unchanged.
	m = alias;
	EXPECT_EQ(m.frameGeometry(), before);
	EXPECT_EQ(m.frameGeometry()->depth(), 100);
}

TEST(FrameGeometryMetadata, CloneAndAssignThroughTheComponentBase)
{
	const FrameGeometryMetadata original = convexMetadata();
	const DataComponentBase& base = original;
	EXPECT_EQ(base.id(), "FrameGeometryMetadata");
	// Cloning through the base gives a FrameGeometryMetadata with its own geometry that equals the
	// source.
	const auto clone = base.clone();
	EXPECT_TRUE(clone->equals(base));
	auto* typed = dynamic_cast<FrameGeometryMetadata*>(clone.get());
	ASSERT_NE(typed, nullptr);
	EXPECT_NE(typed->frameGeometry(), original.frameGeometry());

	FrameGeometryMetadata target;
	// assign from a base of the same concrete type succeeds and makes the target equal to the
	// source.
	EXPECT_TRUE(target.assign(base));
	EXPECT_TRUE(target == original);
}

TEST(FrameGeometryMetadata, Equality)
{
	// Each case holds two optional geometries and whether metadata built from them should compare
	// equal.
	struct Case
	{
		const char* name;
		std::unique_ptr<FrameGeometry> a;
		std::unique_ptr<FrameGeometry> b;
		bool equal;
	};
	std::vector<Case> cases;
	cases.push_back({"both empty", nullptr, nullptr, true});
	cases.push_back({"left empty", nullptr, std::make_unique<FrameGeometryLinear>(40, 60), false});
	cases.push_back({"right empty", std::make_unique<FrameGeometryLinear>(40, 60), nullptr, false});
	cases.push_back({"same", std::make_unique<FrameGeometryLinear>(40, 60), std::make_unique<FrameGeometryLinear>(40, 60),
	                 true});
	// 40.0009 differs from 40 by 0.0009, inside the 0.001 tolerance; 40.0011 differs by 0.0011,
	// outside it.
	cases.push_back({"within 0.001", std::make_unique<FrameGeometryLinear>(40, 60),
	                 std::make_unique<FrameGeometryLinear>(40.0009, 60), true});
	cases.push_back({"beyond 0.001", std::make_unique<FrameGeometryLinear>(40, 60),
	                 std::make_unique<FrameGeometryLinear>(40.0011, 60), false});
	cases.push_back({"other type", std::make_unique<FrameGeometryLinear>(40, 60),
	                 std::make_unique<FrameGeometrySector>(40, 60), false});
	auto described = std::make_unique<FrameGeometryLinear>(40, 60);
	described->setImgDescPrescan(ImageDescriptor(5126, 128, 512));
	// Only one side has a prescan descriptor, yet the two compare equal, so equality ignores
	// descriptors.
	cases.push_back({"descriptors differ", std::make_unique<FrameGeometryLinear>(40, 60), std::move(described), true});

	for (auto& c : cases)
	{
		// The geometries are moved out of each case, so the table can be run through only once.
		const FrameGeometryMetadata a(std::move(c.a));
		const FrameGeometryMetadata b(std::move(c.b));
		EXPECT_EQ(a == b, c.equal) << c.name;
		// Both orders, both operators and equals are checked, so the comparison must be symmetric
		// and consistent.
		EXPECT_EQ(b == a, c.equal) << c.name;
		EXPECT_EQ(a != b, !c.equal) << c.name;
		EXPECT_EQ(a.equals(b), c.equal) << c.name;
	}
}

TEST(FrameGeometryMetadata, ConfigurationRoundTrip)
{
	const FrameGeometryMetadata original = convexMetadata();
	Properties p;
	original.configuration(&p);
	std::string type;
	EXPECT_TRUE(p.param("type", type));
	EXPECT_EQ(type, "convex");

	// The target starts as a linear geometry, so the check shows configure replacing it with the
	// stored type.
	FrameGeometryMetadata restored(std::make_unique<FrameGeometryLinear>(10, 20));
	restored.configure(&p);
	ASSERT_NE(restored.frameGeometry(), nullptr);
	EXPECT_EQ(restored.frameGeometry()->type(), FrameGeometry::Type::Convex);
	EXPECT_TRUE(restored.frameGeometry()->isSimilar(*original.frameGeometry(), true, 0));
}

TEST(FrameGeometryMetadata, EmptyMetadataWritesNothing)
{
	Properties p;
	FrameGeometryMetadata().configuration(&p);
	EXPECT_TRUE(p.empty());
	FrameGeometryMetadata().configuration(nullptr);
}

TEST(FrameGeometryMetadata, ConfigureWithoutAKnownTypeChangesNothing)
{
	FrameGeometryMetadata m = convexMetadata();
	const FrameGeometry* before = m.frameGeometry();
	Properties p;
	// Without a type key nothing is applied, not even the depth. Null properties are ignored as
	// well.
	p.setParam("depth", 20.0);
	m.configure(&p);
	m.configure(nullptr);
	EXPECT_EQ(m.frameGeometry(), before);
	EXPECT_EQ(m.frameGeometry()->depth(), 100);

	Testing::LogCapture log;
	// An unknown type name logs a warning and still leaves the geometry as it was.
	p.setParam("type", "hexagon");
	m.configure(&p);
	EXPECT_EQ(m.frameGeometry(), before);
	EXPECT_EQ(m.frameGeometry()->depth(), 100);
	EXPECT_TRUE(log.contains(Log::Warning, "FrameGeometry", "Unknown frame geometry type \"hexagon\""));

	FrameGeometryMetadata empty;
	// Empty metadata stays empty when configured from properties without a known type.
	empty.configure(&p);
	EXPECT_EQ(empty.frameGeometry(), nullptr);
}
