/*
 * Provides the shared pieces for the image-file tests: component types whose saving or loading
 * works, throws, or has no factory entry; a fixture that registers two of them; and builders plus
 * a checker for image sets. richSet fills every set-level and per-image field with awkward values.
 * A test writes and reads such a set, then expectSameSet compares the result field by field.
 * Factory entries for Tag and BrokenOnLoad exist only between ImageFileFixture's SetUp and
 * TearDown, because both act on the process-wide DataComponentFactory.
 */
#pragma once

// Image sets and components for the image-file tests.

#include <velquari/Core/Properties.h>
#include <velquari/Lib/DataComponentFactory.h>
#include <velquari/Lib/SharedImageSet.h>

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace Velquari::Testing
{
	/// A component that saves a text, a list of numbers and a nested block.
	class Tag : public DataComponent<Tag>
	{
	public:
		// The defaults give the empty instance the factory creates; configure then fills it from
		// saved properties.
		Tag(std::string text = {}, std::vector<double> values = {}, int depth = 0)
		    : text(std::move(text)), values(std::move(values)), depth(depth)
		{
		}
		// Same string the fixture registers under.
		std::string id() const override { return "ImageFileTest.Tag"; }
		// Reads depth only when a "nested" block exists; without one, depth keeps its current
		// value, which is 0 for a factory-made Tag.
		void configure(const Properties* p) override
		{
			p->param("text", text);
			p->param("values", values);
			if (const Properties* nested = p->subProperties("nested"))
				nested->param("depth", depth);
		}
		// Writes all three values unconditionally, with depth inside a "nested" sub-block, which
		// is the shape configure reads back.
		void configuration(Properties* p) const override
		{
			p->setParam("text", text);
			p->setParam("values", values);
			p->addSubProperties("nested")->setParam("depth", depth);
		}
		// Compares all three fields exactly, so every double in values must come back bit for bit
		// for two Tags to be equal.
		bool operator==(const Tag& o) const { return text == o.text && values == o.values && depth == o.depth; }

		std::string text;
		std::vector<double> values;
		int depth;
	};

	/// Registered, but its `configure` throws.
	class BrokenOnLoad : public DataComponent<BrokenOnLoad>
	{
	public:
		std::string id() const override { return "ImageFileTest.BrokenOnLoad"; }
		// Throws for any input, so configuring this id fails even though the fixture lets the
		// factory create it.
		void configure(const Properties*) override { throw std::runtime_error("cannot configure"); }
		bool operator==(const BrokenOnLoad&) const { return true; }
	};

	/// Its `configuration` throws: it cannot be saved.
	class Unsavable : public DataComponent<Unsavable>
	{
	public:
		std::string id() const override { return "ImageFileTest.Unsavable"; }
		// Throws when asked for its properties, so writing a set that carries this component
		// cannot succeed.
		void configuration(Properties*) const override { throw std::runtime_error("no way"); }
		bool operator==(const Unsavable&) const { return true; }
	};

	/// Never registered.
	class Unregistered : public DataComponent<Unregistered>
	{
	public:
		std::string id() const override { return "ImageFileTest.Unregistered"; }
		bool operator==(const Unregistered&) const { return true; }
	};

	/// Registers the test components for the lifetime of the fixture.
	class ImageFileFixture : public ::testing::Test
	{
	protected:
		// Registers under the same strings that id() returns; Unsavable and Unregistered are left
		// out, so only Tag and BrokenOnLoad can be created by id.
		void SetUp() override
		{
			DataComponentFactory::get().registerComponent("ImageFileTest.Tag", [] { return std::make_unique<Tag>(); });
			DataComponentFactory::get().registerComponent("ImageFileTest.BrokenOnLoad",
			                                              [] { return std::make_unique<BrokenOnLoad>(); });
		}
		// Removes both entries so the process-wide factory holds no test ids after the test,
		// whether it passed or failed.
		void TearDown() override
		{
			DataComponentFactory::get().unregisterComponent("ImageFileTest.Tag");
			DataComponentFactory::get().unregisterComponent("ImageFileTest.BrokenOnLoad");
		}
	};

	/// An image of that type and shape filled with reproducible bytes (any bit pattern).
	inline std::shared_ptr<SharedImage> randomImage(int pixelType, int width, int height, int slices, int channels,
	                                                unsigned seed)
	{
		ImageDescriptor d(pixelType, width, height, slices, channels);
		// Spacing varies with the seed (seed 1 gives 0.2 on x) and includes 1/3 and 2.5e-7, which
		// have no short decimal form, so a reader must keep doubles exactly.
		d.spacing = Eigen::Vector3d(0.1 * (seed + 1), 1.0 / 3.0, 2.5e-7);
		auto image = std::make_shared<SharedImage>(MemImage::create(d));
		// A fixed seed makes the bytes repeat from run to run; each 32-bit draw is cut to its low
		// byte.
		std::mt19937 random(seed);
		auto* bytes = static_cast<unsigned char*>(image->mem().data());
		for (std::size_t i = 0; i < image->mem().byteSize(); ++i)
			bytes[i] = static_cast<unsigned char>(random());
		return image;
	}

	/// A set that uses every field the file keeps.
	inline SharedImageSet richSet()
	{
		SharedImageSet set;
		set.setKind(2);
		set.setModality(4);
		// The name holds XML-special characters, quotes, a newline, a tab and a non-ASCII letter,
		// all of which must survive escaping.
		set.setName("Set <name> & \"quotes\"\nsecond line\tτ");
		set.selection().setFocus(1);
		set.selection().setIndices({0, 2});
		set.setProperty("topDown", "1");
		// Leading, trailing and doubled spaces must be kept, not trimmed.
		set.setProperty("spaces", "  a  b  ");
		// Two Tags share one id and both must come back; 1e-300 and 0.1 need full double precision
		// to compare equal.
		set.components().add(std::make_unique<Tag>("set", std::vector<double>{1.5, -2, 1e-300, 0.1}, 3));
		set.components().add(std::make_unique<Tag>("second of the same id", std::vector<double>{}, 0));
		// Three shapes with seeds 1 to 3; only images 0 and 2 get components, so image 1 keeps an
		// empty list.
		set.add(randomImage(5122, 7, 5, 1, 1, 1));
		set.add(randomImage(5126, 3, 4, 2, 2, 2));
		set.add(randomImage(5121, 1, 1, 1, 1, 3));
		set.components(0).add(std::make_unique<Tag>("image 0", std::vector<double>{42}, 1));
		set.components(2).add(std::make_unique<Tag>("image 2", std::vector<double>{}, 2));
		return set;
	}

	inline void expectSameSet(const SharedImageSet& expected, const SharedImageSet& actual)
	{
		EXPECT_EQ(actual.kind(), expected.kind());
		EXPECT_EQ(actual.modality(), expected.modality());
		EXPECT_EQ(actual.name(), expected.name());
		EXPECT_EQ(actual.selection().focus(), expected.selection().focus());
		EXPECT_EQ(actual.selection().indices(), expected.selection().indices());
		EXPECT_EQ(actual.properties(), expected.properties());
		EXPECT_TRUE(actual.components() == expected.components());
		// ASSERT rather than EXPECT: a size mismatch ends the check before the loop indexes past
		// the shorter set.
		ASSERT_EQ(actual.size(), expected.size());
		for (int i = 0; i < expected.size(); ++i)
		{
			EXPECT_TRUE(actual.get(i)->mem() == expected.get(i)->mem()) << "samples or descriptor of image " << i;
			EXPECT_TRUE(actual.components(i) == expected.components(i)) << "components of image " << i;
		}
	}
}
