/*
 * Tests for BeamformingRois, an ordered set of Polygon2D regions that can be added to, indexed,
 * compared and stored in Properties. The helpers build regions and sets, compare vertex lists
 * element by element, and check exact exception messages. The tests cover index bounds, the
 * equality rules, writing one "rois" sub-block per region, and reading those blocks back,
 * including through XML. They also pin down that configure leaves the stored regions untouched
 * when there are no blocks or when any block fails to parse.
 */
#include "model/BeamformingRois.h"

#include <velquari/Core/Properties.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace Velquari;
using namespace Velquari::US;
using Geometry::Polygon2D;

namespace
{
	// Builds an open region with two vertices, from (x, 0) to (x + 1, 40). The equality table uses
	// line(1) against line(1.001) to show that a small vertex shift breaks equality.
	Polygon2D line(double x) { return Polygon2D({{x, 0}, {x + 1, 40}}); }

	// Builds four vertices in the order (x0,1), (x1,1), (x1,depth), (x0,depth). The equality table
	// rotates this list so that it starts at the third vertex.
	Polygon2D rectangle(double x0, double x1, double depth)
	{
		return Polygon2D({{x0, 1}, {x1, 1}, {x1, depth}, {x0, depth}});
	}

	// Adds the regions in the given order. Order matters because equality compares regions
	// position by position, so the "other order" case is unequal.
	BeamformingRois setOf(const std::vector<Polygon2D>& polygons)
	{
		BeamformingRois rois;
		for (const Polygon2D& p : polygons)
			rois.add(p);
		return rois;
	}

	// Equality accepts the same vertex cycle started at another vertex, so only this direct
	// comparison shows that the stored vertex order survived. The size assertion returns from the
	// helper before roi(i) could throw on a shorter set.
	void expectSameVertices(const BeamformingRois& a, const BeamformingRois& b)
	{
		ASSERT_EQ(a.size(), b.size());
		for (int i = 0; i < a.size(); ++i)
			EXPECT_EQ(a.roi(i).points, b.roi(i).points) << "region " << i;
	}

	// f must throw std::invalid_argument with exactly "Index out of range". A call that returns
	// instead is reported with the index that was tried, and any other exception type propagates
	// and fails the test.
	template <class F>
	void expectInvalidIndex(F&& f, int index)
	{
		try
		{
			f();
			ADD_FAILURE() << "no exception for index " << index;
		}
		catch (const std::invalid_argument& e)
		{
			EXPECT_EQ(std::string(e.what()), "Index out of range") << index;
		}
	}

	// configure must throw std::runtime_error with this exact message. The Properties are taken by
	// const reference and passed by address.
	void expectNotAllRead(BeamformingRois& rois, const Properties& p)
	{
		try
		{
			rois.configure(&p);
			ADD_FAILURE() << "no exception";
		}
		catch (const std::runtime_error& e)
		{
			EXPECT_EQ(std::string(e.what()), "Failed to read all ROIs from properties");
		}
	}
}

TEST(BeamformingRois, AddSizeAndAccess)
{
	BeamformingRois rois;
	EXPECT_EQ(rois.id(), "BeamformingRois");
	EXPECT_EQ(rois.size(), 0);
	rois.add(line(-3));
	rois.add(rectangle(-5, 5, 30));
	ASSERT_EQ(rois.size(), 2);
	EXPECT_EQ(rois.roi(0).points, line(-3).points);
	EXPECT_EQ(rois.roi(1).points, rectangle(-5, 5, 30).points);

	rois.roi(0).points[1].y() = 50;  // the non-const form gives the stored region
	EXPECT_EQ(rois.roi(0).points[1].y(), 50.0);
}

TEST(BeamformingRois, IndexOutsideTheSetThrows)
{
	BeamformingRois rois = setOf({line(0), line(1), line(2)});
	const BeamformingRois& constRois = rois;
	// The indices -1 and -100 lie below zero, while 3 and 4 lie at and past the size of 3. Both
	// the const and the non-const roi overloads are checked.
	for (int index : {-1, 3, 4, -100})
	{
		expectInvalidIndex([&] { (void)rois.roi(index); }, index);
		expectInvalidIndex([&] { (void)constRois.roi(index); }, index);
	}
	BeamformingRois empty;
	// On an empty set even index 0 is out of range.
	expectInvalidIndex([&] { (void)empty.roi(0); }, 0);
}

TEST(BeamformingRois, EqualityTable)
{
	const Polygon2D a = rectangle(-5, 5, 30);
	const Polygon2D b = rectangle(-2, 8, 35);
	// This is the same closed cycle as a, started two vertices later: a's vertices 2, 3, 0, 1.
	const Polygon2D aFromThirdVertex({a.points[2], a.points[3], a.points[0], a.points[1]});
	struct Case
	{
		const char* name;
		BeamformingRois left;
		BeamformingRois right;
		bool equal;
	};
	// For every case, operator==, operator!= and equals must all agree with the expected result.
	const Case cases[] = {
	    {"both empty", {}, {}, true},
	    {"same", setOf({a, b, line(1)}), setOf({a, b, line(1)}), true},
	    {"other order", setOf({a, b}), setOf({b, a}), false},
	    {"different size", setOf({a, b}), setOf({a, b, b}), false},
	    {"empty vs one", {}, setOf({a}), false},
	    {"same cycle from another vertex", setOf({a}), setOf({aFromThirdVertex}), true},
	    {"vertex moved", setOf({line(1)}), setOf({line(1.001)}), false},
	};
	for (const Case& c : cases)
	{
		EXPECT_EQ(c.left == c.right, c.equal) << c.name;
		EXPECT_EQ(c.left != c.right, !c.equal) << c.name;
		EXPECT_EQ(c.left.equals(c.right), c.equal) << c.name;
	}
}

TEST(BeamformingRois, ConfigurationWritesOneBlockPerRegion)
{
	// The empty third region still needs its own block, so three blocks are expected.
	const BeamformingRois rois = setOf({line(-3), rectangle(-5, 5, 30), Polygon2D()});
	Properties p;
	rois.configuration(&p);
	// The blocks come back in order, so block i is matched against roi(i).
	const auto blocks = p.subPropertiesAll("rois");
	ASSERT_EQ(blocks.size(), 3u);
	for (int i = 0; i < 3; ++i)
	{
		std::vector<Eigen::Vector2d> points;
		EXPECT_TRUE(blocks[std::size_t(i)]->param("points", points)) << i;
		EXPECT_EQ(points, rois.roi(i).points) << i;
	}
}

TEST(BeamformingRois, ConfigurationReplacesExistingBlocks)
{
	Properties p;
	// Four blocks are written before one; the second configuration must drop the old "rois" blocks
	// and keep the unrelated parameter.
	setOf({line(1), line(2), line(3), line(4)}).configuration(&p);
	p.setParam("unrelated", 5);
	const BeamformingRois rois = setOf({rectangle(-1, 1, 10)});
	rois.configuration(&p);
	EXPECT_EQ(p.subPropertiesAll("rois").size(), 1u);
	EXPECT_TRUE(p.contains("unrelated"));
	BeamformingRois back;
	back.configure(&p);
	EXPECT_EQ(back, rois);
}

TEST(BeamformingRois, PersistenceRoundTripThroughXml)
{
	// Values such as 0.1 + 0.2 and -1.0 / 3 have no short decimal form, so the exact vertex
	// comparison after the XML trip shows that no precision is lost.
	const BeamformingRois sets[] = {
	    setOf({line(-3.3), line(0.1 + 0.2), line(19.75)}),
	    setOf({rectangle(-5, 5, 30), rectangle(-1.0 / 3, 2.0 / 3, 41.25)}),
	    setOf({line(0), Polygon2D(), rectangle(0, 1, 2)}),
	};
	for (const BeamformingRois& rois : sets)
	{
		Properties p;
		rois.configuration(&p);
		std::string error;
		const auto back = Properties::fromXml(p.toXml(), &error);
		ASSERT_TRUE(back) << error;
		BeamformingRois restored;
		restored.configure(back.get());
		EXPECT_EQ(restored, rois);
		expectSameVertices(restored, rois);
	}
}

// A "points" parameter outside any "rois" block is ignored. A null Properties pointer changes
// nothing in either direction.
TEST(BeamformingRois, ConfigureWithoutBlocksKeepsRegions)
{
	const BeamformingRois before = setOf({line(1), rectangle(-5, 5, 30)});
	BeamformingRois rois = before;
	Properties p;
	p.setParam("points", std::vector<Eigen::Vector2d>{{0, 0}, {1, 1}});  // not inside a "rois" block
	rois.configure(&p);
	expectSameVertices(rois, before);
	rois.configure(nullptr);
	rois.configuration(nullptr);
	expectSameVertices(rois, before);
}

TEST(BeamformingRois, BlockWithoutPointsGivesEmptyRegion)
{
	Properties p;
	// The first block holds points and the second has none. configure replaces the single existing
	// region with these two, and the second comes back empty.
	p.addSubProperties("rois")->setParam("points", std::vector<Eigen::Vector2d>{{0, 0}, {0, 30}});
	p.addSubProperties("rois");
	BeamformingRois rois = setOf({line(7)});
	rois.configure(&p);
	ASSERT_EQ(rois.size(), 2);
	EXPECT_EQ(rois.roi(0).points, (std::vector<Eigen::Vector2d>{{0, 0}, {0, 30}}));
	EXPECT_TRUE(rois.roi(1).points.empty());
}

TEST(BeamformingRois, UnreadableBlockThrowsAndKeepsRegions)
{
	// None of these strings reads as 2D points: "1 2 3" has an odd count, and the other two
	// contain non-numbers.
	for (const char* bad : {"1 2 3", "a b c d", "1 x"})
	{
		Properties p;
		// The first block is valid, yet all three earlier regions must survive the throw caused by
		// the second block.
		p.addSubProperties("rois")->setParam("points", std::vector<Eigen::Vector2d>{{0, 0}, {0, 30}});
		p.addSubProperties("rois")->setParam("points", std::string(bad));
		const BeamformingRois before = setOf({line(7), line(8), line(9)});
		BeamformingRois rois = before;
		expectNotAllRead(rois, p);
		expectSameVertices(rois, before);
	}
}

// Copy, move, assignment and clone must all keep the regions. The moved-from copy is not examined
// afterwards.
TEST(BeamformingRois, CopyMoveAndClone)
{
	const BeamformingRois rois = setOf({line(1), rectangle(-5, 5, 30)});
	BeamformingRois copy(rois);
	expectSameVertices(copy, rois);
	BeamformingRois moved(std::move(copy));
	expectSameVertices(moved, rois);
	BeamformingRois assigned;
	assigned = rois;
	expectSameVertices(assigned, rois);
	const auto clone = rois.clone();
	EXPECT_EQ(clone->id(), "BeamformingRois");
	EXPECT_TRUE(clone->equals(rois));
}
