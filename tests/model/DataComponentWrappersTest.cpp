/*
 * Typed tests run five model types through one set of data-component checks: the reported id,
 * equality, the polymorphic clone and cloneDerived, assign through a DataComponentBase reference,
 * and deep copying inside a DataComponentList. Each type provides a Samples specialisation with an
 * id, a value, a different value and an in-place change of nested data. The first check after the
 * id confirms that these really differ, so the later "a change does not reach the copy" checks can
 * fail. A last plain test follows FrameAcquisition's owned regions, frame geometry and metadata
 * through cloning and assignment.
 */
#include "model/BeamformingRois.h"
#include "model/ChannelDataLayout.h"
#include "model/FrameAcquisition.h"
#include "model/PulseEchoEvent.h"
#include "model/Transducer.h"

#include <velquari/Lib/DataComponentList.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>

using namespace Velquari;
using namespace Velquari::US;

namespace
{
	// Builds a focused acquisition on a 16-element linear array. The FrameAcquisition tests below
	// edit its regions through rois() and read events().at(1), so it must produce regions and at
	// least two events.
	FrameAcquisition focusedAcquisition()
	{
		FrameParameters parameters;
		parameters.eventType = EventType::Focused;
		parameters.endDepth = 20;
		parameters.pulseFrequency = 5e6;
		parameters.pulseLength = 2;
		parameters.speedOfSound = 1540e3;
		parameters.maxTransmitAperture = 4;
		parameters.maxReceiveAperture = 4;
		parameters.receiveSamplingFrequency = 20e6;
		parameters.focused = {10, 0.1, 3};
		return FrameAcquisition(Transducer::createLinear(16, 0.3), parameters);
	}

	// Triangle with its apex at (x, 0) and a base at y = 5 running from x - 1 to x + 1.
	Geometry::Polygon2D triangle(double x)
	{
		return Geometry::Polygon2D({{x, 0}, {x + 1, 5}, {x - 1, 5}});
	}

	/// Per type: its id, a value, a different value, and a change of a value's nested data.
	template <class T>
	struct Samples;

	template <>
	struct Samples<Transducer>
	{
		static constexpr const char* id = "Transducer";
		static Transducer value() { return Transducer::createConvex(64, 0.3, 40); }
		static Transducer other() { return Transducer::createLinear(64, 0.3); }
		// Keeps the element count and pitch and only moves the radius from 40 to 41, so the change
		// sits in the nested geometry.
		static void change(Transducer& t) { t = Transducer::createConvex(64, 0.3, 41); }
	};

	template <>
	struct Samples<PulseEchoEvent>
	{
		static constexpr const char* id = "PulseEchoEvent";
		static PulseEchoEvent value()
		{
			auto event = PulseEchoEvent::createFocused(Transducer::createLinear(16, 0.3), {0, 0, 0}, {0, 0, 10}, 4, 6);
			event.transmit.speedOfSound = 1540e3;
			event.receive.endTime = 4e-5;
			return event;
		}
		static PulseEchoEvent other() { return PulseEchoEvent(); }
		// at(0) throws on an empty mapping, so value() must build an event with at least one
		// mapped element.
		static void change(PulseEchoEvent& e) { e.receive.elementToChannelMapping.at(0) += 1; }
	};

	template <>
	struct Samples<ChannelDataLayout>
	{
		static constexpr const char* id = "ChannelDataLayout";
		using Axis = ChannelDataLayout::Axis;
		static ChannelDataLayout value() { return ChannelDataLayout(Axis::FastTime, Axis::SlowTime, Axis::Channels); }
		static ChannelDataLayout other() { return ChannelDataLayout(); }
		static void change(ChannelDataLayout& l) { l = ChannelDataLayout(Axis::SlowTime, Axis::Channels, Axis::FastTime); }
	};

	template <>
	struct Samples<BeamformingRois>
	{
		static constexpr const char* id = "BeamformingRois";
		static BeamformingRois value()
		{
			BeamformingRois rois;
			rois.add(triangle(0));
			rois.add(triangle(2));
			return rois;
		}
		static BeamformingRois other() { return BeamformingRois(); }
		// Moves the first vertex of the second region by 0.5, which needs the two regions that
		// value() adds.
		static void change(BeamformingRois& r) { r.roi(1).points.at(0).x() += 0.5; }
	};

	template <>
	struct Samples<FrameAcquisition>
	{
		static constexpr const char* id = "FrameAcquisition";
		static FrameAcquisition value() { return focusedAcquisition(); }
		static FrameAcquisition other()
		{
			return FrameAcquisition(Transducer::createLinear(16, 0.3), std::vector<PulseEchoEvent>(2));
		}
		// Edits through rois(), which is non-null for focusedAcquisition() as the last test
		// asserts.
		static void change(FrameAcquisition& a) { a.rois()->roi(0).points.at(1).y() += 1; }
	};

	template <class T>
	class DataComponentWrapper : public testing::Test
	{
	};

	using ComponentTypes = testing::Types<Transducer, PulseEchoEvent, ChannelDataLayout, BeamformingRois, FrameAcquisition>;
	// Each TYPED_TEST below runs once for every type in ComponentTypes.
	TYPED_TEST_SUITE(DataComponentWrapper, ComponentTypes);
}

TYPED_TEST(DataComponentWrapper, ReportsItsId)
{
	using S = Samples<TypeParam>;
	const TypeParam value = S::value();
	const DataComponentBase& base = value;
	EXPECT_EQ(base.id(), S::id);
	// A default-constructed object reports the same id, so the id does not depend on the content.
	EXPECT_EQ(TypeParam().id(), S::id);
}

// If change() did nothing, the later checks that a copy still equals value() after the original
// changed would pass without proving anything.
TYPED_TEST(DataComponentWrapper, SamplesDifferSoTheChecksBelowMeanSomething)
{
	using S = Samples<TypeParam>;
	TypeParam changed = S::value();
	S::change(changed);
	EXPECT_TRUE(S::value() == S::value());
	EXPECT_FALSE(S::value() == S::other());
	EXPECT_FALSE(S::value() == changed);
}

TYPED_TEST(DataComponentWrapper, CloneIsADeepCopyEqualThroughEquals)
{
	using S = Samples<TypeParam>;
	auto original = std::make_unique<TypeParam>(S::value());
	// Cloning through a base reference exercises the virtual clone, not an overload on the derived
	// type.
	const std::unique_ptr<DataComponentBase> clone = static_cast<const DataComponentBase&>(*original).clone();
	ASSERT_TRUE(clone);
	EXPECT_NE(clone.get(), original.get());
	EXPECT_EQ(typeid(*clone), typeid(TypeParam));
	EXPECT_EQ(clone->id(), S::id);
	EXPECT_TRUE(clone->equals(*original));
	EXPECT_TRUE(original->equals(*clone));

	// Changing the original after cloning must leave the clone equal to a fresh value(), which
	// shows that no nested data is shared.
	S::change(*original);
	EXPECT_FALSE(clone->equals(*original));
	EXPECT_TRUE(static_cast<const TypeParam&>(*clone) == S::value());
}

TYPED_TEST(DataComponentWrapper, CloneDerivedKeepsTheType)
{
	using S = Samples<TypeParam>;
	const TypeParam original = S::value();
	const std::unique_ptr<TypeParam> clone = original.cloneDerived();
	ASSERT_TRUE(clone);
	EXPECT_TRUE(*clone == original);
	EXPECT_FALSE(*clone == S::other());
}

TYPED_TEST(DataComponentWrapper, AssignCopiesThroughTheBase)
{
	using S = Samples<TypeParam>;
	TypeParam source = S::value();
	TypeParam target = S::other();
	DataComponentBase& base = target;
	EXPECT_FALSE(base.equals(source));
	// assign through the base between objects of the same type reports success and gives the
	// target the source's content.
	EXPECT_TRUE(base.assign(source));
	EXPECT_TRUE(target == source);
	EXPECT_TRUE(base.equals(source));

	// The target keeps value() after the source changes, so assign copied the data rather than
	// referring to it.
	S::change(source);
	EXPECT_TRUE(target == S::value());
	// Self-assignment through the base still reports success and leaves the content unchanged.
	EXPECT_TRUE(base.assign(base));
	EXPECT_TRUE(target == S::value());
}

TYPED_TEST(DataComponentWrapper, ComponentListsCopyDeeply)
{
	using S = Samples<TypeParam>;
	DataComponentList list;
	// add keeps the component and returns a pointer to it, which is used below to change the one
	// stored in the original list.
	auto* original = list.add(std::make_unique<TypeParam>(S::value()));
	const DataComponentList copy(list);
	ASSERT_EQ(copy.size(), 1);
	// The copied list holds its own component objects, yet compares equal and finds its component
	// by id.
	EXPECT_NE(copy.at(0), list.at(0));
	EXPECT_TRUE(copy == list);
	EXPECT_EQ(copy.byId(S::id), copy.at(0));

	// Changing the original list's component must not reach the copy.
	S::change(*original);
	EXPECT_FALSE(copy == list);
	EXPECT_TRUE(*copy.getExact<TypeParam>() == S::value());
}

// Clones, copies and assigns a FrameAcquisition and checks that the clone owns separate region,
// geometry and metadata objects.
TEST(DataComponentWrapper, FrameAcquisitionCloneOwnsItsRegionsAndGeometry)
{
	const FrameAcquisition original = focusedAcquisition();
	ASSERT_NE(original.rois(), nullptr);
	ASSERT_NE(original.frameGeometry().frameGeometry(), nullptr);

	const auto clone = original.cloneDerived();
	EXPECT_NE(clone->rois(), original.rois());
	EXPECT_NE(clone->frameGeometry().frameGeometry(), original.frameGeometry().frameGeometry());
	EXPECT_NE(&clone->ultrasoundMetadata(), &original.ultrasoundMetadata());
	EXPECT_TRUE(clone->equals(original));
	EXPECT_EQ(clone->frameParameters().has_value(), original.frameParameters().has_value());

	// Copies the original and edits event 1, so assign has a real difference to carry over into
	// the clone.
	FrameAcquisition edited = original;
	edited.events().at(1).receive.startTime = 1e-6;
	EXPECT_FALSE(clone->equals(edited));
	EXPECT_TRUE(clone->assign(edited));
	EXPECT_TRUE(clone->equals(edited));
	EXPECT_EQ(clone->events().at(1).receive.startTime, 1e-6);
}
