/*
 * Tests FrameAcquisition equality, copying and assignment against an acquisition computed from
 * focused parameters on a 32-element linear array. Variants are made either by editing a copy
 * directly or with reloaded, which writes the configuration, drops the top-level parameters and
 * events, writes each event back, lets a callback edit the blocks and configures a fresh
 * acquisition. Each case states whether it must compare equal. The test checks ==, the reverse
 * order, != and equals() together. Further tests cover geometry on one side only, default
 * acquisitions, deep copies, assignment including self-assignment, and the data-component clone
 * and assign.
 */
#include "FrameAcquisitionTestReference.h"

#include <velquari/Core/Properties.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using namespace FrameAcquisitionReference;
using Velquari::Properties;

namespace
{
	const Transducer kTransducer = Transducer::createLinear(32, 0.3);

	// Builds a new object on each call, so every case compares against its own equal reference.
	FrameAcquisition computed() { return FrameAcquisition(kTransducer, focusedParameters(30, 20, 0, 8, 9, 9)); }

	/// The same acquisition loaded from its events form, with `edit` applied to the saved blocks.
	FrameAcquisition reloaded(const FrameAcquisition& a, const std::function<void(Properties&)>& edit = {})
	{
		Properties p;
		a.configuration(&p);
		// Removing every top-level param and rewriting "events" from the events leaves the loaded
		// acquisition the events and the other sub-property blocks to rebuild from.
		for (const std::string& key : p.paramKeys())
			p.removeParam(key);
		p.deleteSubProperty("events");
		for (const PulseEchoEvent& event : a.events())
			event.configuration(p.addSubProperties("events"));
		// The edit runs after the events are written, so it can delete or replace any block before
		// configure reads them.
		if (edit)
			edit(p);
		FrameAcquisition loaded;
		loaded.configure(&p);
		return loaded;
	}

	void replaceGeometry(Properties& p, std::unique_ptr<FrameGeometry> geometry)
	{
		// Deletes the old block before the replacement geometry's configuration is written under
		// the same name.
		p.deleteSubProperty("frameGeometry");
		FrameGeometryMetadata(std::move(geometry)).configuration(p.subProperties("frameGeometry", true));
	}

	struct EqualityCase
	{
		const char* name;
		std::function<FrameAcquisition()> make;
		bool equal;
	};

	// Lets gtest print a case by its name.
	void PrintTo(const EqualityCase& c, std::ostream* os) { *os << c.name; }

	class FrameAcquisitionEquality : public testing::TestWithParam<EqualityCase>
	{
	};

	std::vector<EqualityCase> equalityCases()
	{
		// Pitch times the 31 gaps of 32 elements, divided by 7 and times 8, the form the focused
		// tests use for linear widths with 8 beams: 0.3 * 31 / 7 * 8 ≈ 10.63.
		const double width = 0.3 * 31 / 7 * 8;  // the computed linear frame
		return {
		    {"eventsFormWithoutParameters", [] { return reloaded(computed()); }, true},
		    {"pitchWithinTolerance",
		     [] {
			     FrameAcquisition a = computed();
			     a.transducer() = Transducer::createLinear(32, 0.3 + 1e-13);
			     return a;
		     },
		     true},
		    {"pitchBeyondTolerance",
		     [] {
			     FrameAcquisition a = computed();
			     a.transducer() = Transducer::createLinear(32, 0.3 + 1e-9);
			     return a;
		     },
		     false},
		    {"waveStartOnly",
		     [] {
			     FrameAcquisition a = computed();
			     a.events()[2].transmit.waveStart.x() += 1;
			     return a;
		     },
		     true},
		    {"oneEndTime",
		     [] {
			     FrameAcquisition a = computed();
			     a.events()[2].receive.endTime += 1e-9;
			     return a;
		     },
		     false},
		    {"oneEventMore",
		     [] {
			     FrameAcquisition a = computed();
			     a.events().push_back(a.events().back());
			     return a;
		     },
		     false},
		    {"regionVertexMoved",
		     [] {
			     FrameAcquisition a = computed();
			     a.rois()->roi(3).points[1].y() += 1e-6;
			     return a;
		     },
		     false},
		    {"noRegions",
		     [] { return reloaded(computed(), [](Properties& p) { p.deleteSubProperty("beamformingRois"); }); }, false},
		    {"geometryWithinSimilarity",
		     [width] {
			     return reloaded(computed(), [width](Properties& p) {
				     replaceGeometry(p, std::make_unique<FrameGeometryLinear>(width + 0.0005, 30.0, 0.0));
			     });
		     },
		     true},
		    {"geometryBeyondSimilarity",
		     [width] {
			     return reloaded(computed(), [width](Properties& p) {
				     replaceGeometry(p, std::make_unique<FrameGeometryLinear>(width + 0.002, 30.0, 0.0));
			     });
		     },
		     false},
		    {"otherGeometryType",
		     [width] {
			     return reloaded(computed(), [width](Properties& p) {
				     replaceGeometry(p, std::make_unique<FrameGeometryConvex>(width, 10.0, 30.0));
			     });
		     },
		     false},
		    {"metadataField",
		     [] {
			     return reloaded(computed(), [](Properties& p) {
				     UltrasoundMetadata m = computed().ultrasoundMetadata();
				     m.samplesPerLine += 1;
				     m.configuration(p.subProperties("metadata"));
			     });
		     },
		     false},
		};
	}
}

TEST_P(FrameAcquisitionEquality, ComparedWithTheComputedAcquisition)
{
	const EqualityCase& c = GetParam();
	const FrameAcquisition reference = computed();
	const FrameAcquisition other = c.make();
	// Checks both operand orders, so an asymmetric comparison would fail.
	EXPECT_EQ(reference == other, c.equal);
	EXPECT_EQ(other == reference, c.equal);
	EXPECT_EQ(reference != other, !c.equal);
	EXPECT_EQ(reference.equals(other), c.equal) << "through the data-component interface";
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameAcquisitionEquality, testing::ValuesIn(equalityCases()),
                         [](const testing::TestParamInfo<EqualityCase>& info) { return std::string(info.param.name); });

// Keeping the regions while removing the geometry must still differ from the reloaded acquisition
// in either order. Two acquisitions built only from the same events compare equal.
TEST(FrameAcquisitionEqualityEdges, GeometryPresentOnOneSideOnly)
{
	const FrameAcquisition withGeometry = reloaded(computed());
	const FrameAcquisition withoutGeometry(kTransducer, withGeometry.events());
	FrameAcquisition regionsButNoGeometry = reloaded(computed(), [](Properties& p) { p.deleteSubProperty("frameGeometry"); });
	EXPECT_EQ(regionsButNoGeometry.frameGeometry().frameGeometry(), nullptr);
	EXPECT_FALSE(regionsButNoGeometry == withGeometry);
	EXPECT_FALSE(withGeometry == regionsButNoGeometry);
	EXPECT_FALSE(withoutGeometry == withGeometry);
	EXPECT_TRUE(withoutGeometry == FrameAcquisition(kTransducer, withGeometry.events())) << "both without geometry";
}

TEST(FrameAcquisitionEqualityEdges, DefaultAcquisitionsAreEqualAndIdentified)
{
	// Default acquisitions equal each other and themselves, and have no regions, geometry or
	// parameters.
	const FrameAcquisition a, b;
	EXPECT_TRUE(a == b);
	EXPECT_TRUE(a == a);
	EXPECT_EQ(a.id(), "FrameAcquisition");
	EXPECT_EQ(a.rois(), nullptr);
	EXPECT_EQ(a.frameGeometry().frameGeometry(), nullptr);
	EXPECT_FALSE(a.frameParameters());
}

TEST(FrameAcquisitionCopies, CopyIsDeep)
{
	const FrameAcquisition original = computed();
	FrameAcquisition copy(original);
	EXPECT_TRUE(copy == original);
	ASSERT_TRUE(copy.frameParameters());
	EXPECT_NE(copy.rois(), original.rois());
	EXPECT_NE(&copy.frameGeometry(), &original.frameGeometry());
	EXPECT_NE(copy.frameGeometry().frameGeometry(), original.frameGeometry().frameGeometry());
	EXPECT_NE(&copy.ultrasoundMetadata(), &original.ultrasoundMetadata());

	// Editing a region and an event of the copy must leave the original equal to a freshly
	// computed one.
	copy.rois()->roi(0).points[0].x() += 1;
	copy.events()[0].receive.endTime += 1;
	EXPECT_FALSE(copy == original);
	EXPECT_TRUE(original == computed()) << "the original is untouched";
}

TEST(FrameAcquisitionCopies, AssignmentReplacesEverythingAndIsSelfSafe)
{
	const FrameAcquisition source = computed();
	// The target starts as a convex plane-wave acquisition, so assignment has to replace the
	// transducer, events and parameters.
	FrameAcquisition target(Transducer::createConvex(16, 0.4, 20), planeWaveParameters(20, 0.2, 1, 2, 8, 8));
	target = source;
	EXPECT_TRUE(target == source);
	EXPECT_NE(target.rois(), source.rois());
	ASSERT_TRUE(target.frameParameters());
	EXPECT_EQ(target.frameParameters()->eventType, EventType::Focused);

	const FrameAcquisition withoutRegions(kTransducer, source.events());
	// Assigning an acquisition without regions clears the regions, geometry and parameters the
	// target held before.
	target = withoutRegions;
	EXPECT_EQ(target.rois(), nullptr);
	EXPECT_EQ(target.frameGeometry().frameGeometry(), nullptr);
	EXPECT_FALSE(target.frameParameters());

	// Self-assignment through an alias must keep all 8 regions and the geometry.
	FrameAcquisition self = computed();
	FrameAcquisition& alias = self;
	self = alias;
	EXPECT_TRUE(self == computed());
	ASSERT_NE(self.rois(), nullptr);
	EXPECT_EQ(self.rois()->size(), 8);
	ASSERT_NE(self.frameGeometry().frameGeometry(), nullptr);
}

TEST(FrameAcquisitionCopies, DataComponentInterfaceCopiesAndAssigns)
{
	const FrameAcquisition source = computed();
	const std::unique_ptr<Velquari::DataComponentBase> clone = source.clone();
	ASSERT_NE(clone, nullptr);
	EXPECT_EQ(clone->id(), "FrameAcquisition");
	EXPECT_TRUE(clone->equals(source));

	FrameAcquisition target;
	EXPECT_TRUE(target.assign(source));
	EXPECT_TRUE(target == source);
	// assign with itself reports success and keeps the content.
	EXPECT_TRUE(target.assign(target));
	EXPECT_TRUE(target == source);
}
