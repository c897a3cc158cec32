/*
 * Tests the expression-tree nodes of the image math library without running anything on a GPU. It
 * covers the device strategy each leaf and tree reports, the descriptors and result pixel types of
 * shared and typed trees, and the structure reached through the type-erased accessors. It also
 * covers the per-thread stash records of mask leaves, rebinding with convertToTyped, scalar naming
 * for GLSL uniforms, sampler settings and ownership when trees are destroyed. Trees are built over
 * small host images from blank, and expectDescriptor compares all five descriptor fields with a
 * label for the case.
 */
#include "ImageMathTestSupport.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <cstdint>

using namespace Velquari;
using namespace Velquari::ImageMath;
using namespace Velquari::ImageMath::Testing;
using internal::GlExprInterface;

namespace
{
	// Host image of the given pixel type and shape, 4×3×2 with one channel by default; nothing
	// writes its samples, so tests here use it only for descriptors, strategies and structure.
	std::unique_ptr<SharedImage> blank(int pixelType, int channels = 1, int w = 4, int h = 3, int s = 2)
	{
		return std::make_unique<SharedImage>(MemImage::create(ImageDescriptor(pixelType, w, h, s, channels)));
	}

	// Checks each field with EXPECT so one wrong field does not hide the others; `what` names the
	// node under test in the failure message.
	void expectDescriptor(const ImageDescriptor& d, int pixelType, int w, int h, int s, int channels, const std::string& what)
	{
		EXPECT_EQ(d.pixelType, pixelType) << what;
		EXPECT_EQ(d.width, w) << what;
		EXPECT_EQ(d.height, h) << what;
		EXPECT_EQ(d.slices, s) << what;
		EXPECT_EQ(d.channels, channels) << what;
	}

	/// A mask without a GL form.
	class CpuOnlyMask : public Mask
	{
	public:
		// Reports 255 for every pixel; the tests use it as a mask with no GL form and expect mask
		// leaves over it to report strategy 0.
		std::uint8_t maskValue(int, int, int, const void*) const override { return 255; }
	};
}

// Each case pairs a pixel type and channel count with the strategy a leaf must report: 8- and
// 16-bit integers, float and half float with 1, 2 or 4 channels give 2, while double, 32-bit
// integers and five or six channels give 0.
TEST(NodeQueries, DeviceStrategyOfSharedImageLeaves)
{
	struct Case
	{
		int pixelType;
		int channels;
		int expected;
	};
	const Case cases[] = {{PixelType::Int8, 1, 2},   {PixelType::UInt8, 4, 2},  {PixelType::Int16, 2, 2},
	                      {PixelType::UInt16, 1, 2}, {PixelType::Float, 4, 2},  {PixelType::HalfFloat, 1, 2},
	                      {PixelType::Double, 1, 0}, {PixelType::Int32, 1, 0},  {PixelType::UInt32, 1, 0},
	                      {PixelType::Float, 5, 0},  {PixelType::UInt8, 6, 0}};
	for (const Case& c : cases)
	{
		auto image = blank(c.pixelType, c.channels);
		const Input leaf(image.get());
		EXPECT_EQ(leaf.deviceStrategy(), c.expected) << c.pixelType << ", " << c.channels << " channels";
		EXPECT_EQ(leaf.numImages(), 1);
		// Wrapping the leaf in abs and a product with a scalar must not change the result, because
		// a tree reports the minimum over its nodes and the scalar reports 2.
		EXPECT_EQ((abs(leaf) * 2.0).deviceStrategy(), c.expected) << "trees take the minimum";
	}
}

// The leaf's strategy is fixed when it is built: after the image is reassigned to a double image,
// the leaf still reports 2 while imgDesc reads the new descriptor, and only a fresh copy
// recomputes 0.
TEST(NodeQueries, ALeafKeepsItsStrategyWhenItsImageChangesButReportsTheNewDescriptor)
{
	auto image = blank(PixelType::Float);
	const Input leaf(image.get());
	image->assign(MemImage::create(ImageDescriptor(PixelType::Double, 4, 3, 2, 1)));
	EXPECT_EQ(leaf.deviceStrategy(), 2);
	EXPECT_EQ(leaf.imgDesc().pixelType, PixelType::Double);
	EXPECT_EQ(Input(leaf).deviceStrategy(), 0) << "a copy works the strategy out again";
}

// Scalars describe a 1×1×1 single-channel image of their own type and count no images; a stash
// variable describes a 0×0×0 image with its channel count, and both report strategy 2.
TEST(NodeQueries, ScalarsAndStashVariables)
{
	expectDescriptor(Scalar<int>(3).imgDesc(), PixelType::Int32, 1, 1, 1, 1, "int");
	expectDescriptor(Scalar<float>(3).imgDesc(), PixelType::Float, 1, 1, 1, 1, "float");
	expectDescriptor(Scalar<double>(3).imgDesc(), PixelType::Double, 1, 1, 1, 1, "double");
	EXPECT_EQ(Scalar<int>(3).numImages(), 0);
	EXPECT_EQ(Scalar<double>(3).deviceStrategy(), 2);
	const StashVariable<double> variable(2);
	expectDescriptor(variable.imgDesc(), PixelType::Double, 0, 0, 0, 2, "stash variable");
	EXPECT_EQ(variable.numImages(), 0);
	EXPECT_EQ(variable.deviceStrategy(), 2);
}

// Builds the log-compression chain from the support header over a two-channel UInt8 image: the
// square root of the channel sum of squares, then decibels and 8-bit normalisation, then a select
// that keeps u where the mask leaf is positive and 0 elsewhere.
TEST(NodeQueries, PixelTypesOfSharedAndTypedTrees)
{
	auto image = blank(PixelType::UInt8, 2);
	image->setMask(std::make_shared<IntensityMask>(PixelType::UInt8, 0.0));
	const Input x(image.get());
	const LogSettings s;
	auto m = sqrt(channelSum(pow2(x)));
	auto u = normalised(decibels(m, s), s);
	MaskLeaf<Input> maskLeaf(Input(image.get()), image->mask());
	auto condition = maskLeaf > 0;
	auto root = select(condition, u, Scalar<double>(0.0));

	// On the shared tree every node reports the leaf's UInt8 type, even after sqrt, log and float
	// scalars; only the channel count changes, from 2 to 1 at channelSum.
	expectDescriptor(pow2(x).imgDesc(), PixelType::UInt8, 4, 3, 2, 2, "pow2");
	expectDescriptor(channelSum(pow2(x)).imgDesc(), PixelType::UInt8, 4, 3, 2, 1, "channel sum");
	expectDescriptor(m.imgDesc(), PixelType::UInt8, 4, 3, 2, 1, "sqrt");
	expectDescriptor(u.imgDesc(), PixelType::UInt8, 4, 3, 2, 1, "chain");
	expectDescriptor(condition.imgDesc(), PixelType::UInt8, 4, 3, 2, 1, "greater");
	expectDescriptor(maskLeaf.imgDesc(), PixelType::UInt8, 4, 3, 2, 1, "mask leaf");
	expectDescriptor(root.imgDesc(), PixelType::UInt8, 4, 3, 2, 1, "select");
	EXPECT_EQ(root.numImages(), 1);
	EXPECT_EQ(root.deviceStrategy(), 2);

	// Typed trees report instead the type their arithmetic produces: arithmetic nodes give Double
	// whatever the template argument is, while the comparison stays UInt8.
	auto typed = root.convertToTyped<float>();
	expectDescriptor(typed.imgDesc(), PixelType::Double, 4, 3, 2, 1, "typed select: the value's double");
	auto typedChain = u.convertToTyped<std::uint8_t>();
	EXPECT_EQ(typedChain.resultPixelType(), PixelType::Double);
	EXPECT_EQ(m.convertToTyped<float>().resultPixelType(), PixelType::Double);
	EXPECT_EQ(channelSum(pow2(x)).convertToTyped<float>().imgDesc().pixelType, PixelType::Double);
	EXPECT_EQ(condition.convertToTyped<double>().resultPixelType(), PixelType::UInt8);
}

// The comparison and the select built on this leaf also report 0, because each tree takes the
// minimum over its nodes.
TEST(NodeQueries, MaskLeavesWithoutGlFormOrWithoutMask)
{
	auto image = blank(PixelType::Float);
	MaskLeaf<Input> noGl(Input(image.get()), std::make_shared<CpuOnlyMask>());
	EXPECT_EQ(noGl.deviceStrategy(), 0);
	EXPECT_EQ((noGl > 0).deviceStrategy(), 0);
	EXPECT_EQ(select(noGl > 0, abs(Input(image.get())), Scalar<float>(0)).deviceStrategy(), 0);
	EXPECT_EQ(noGl.numImages(), 1);

	// A null mask is logged as an error once, when the leaf is built, and copying the leaf logs
	// nothing more; without a mask the leaf still reports strategy 2 and one channel.
	LogCapture log;
	MaskLeaf<Input> none(Input(image.get()), nullptr);
	MaskLeaf<Input> copy(none);
	ASSERT_EQ(log.entries().size(), 1u) << "logged once, when built from a leaf";
	EXPECT_EQ(log.entries()[0].level, Log::Error);
	EXPECT_EQ(log.entries()[0].category, "");
	EXPECT_EQ(log.entries()[0].message, "No mask provided!");
	EXPECT_EQ(none.deviceStrategy(), 2);
	EXPECT_EQ(none.channels, 1);
	EXPECT_FALSE(none.mask());
}

// The select takes its descriptor from the two-channel value, not from the single-channel
// comparison; the mask leaf's stash node describes the two-channel image it wraps and counts that
// image.
TEST(NodeQueries, SelectCombinesValueFillAndCondition)
{
	auto image = blank(PixelType::Float, 2);
	image->setMask(std::make_shared<IntensityMask>(PixelType::Float, 0.0));
	MaskLeaf<Input> maskLeaf(Input(image.get()), image->mask());
	auto root = select(maskLeaf > 0, pow2(Input(image.get())), Scalar<double>(1.0));
	expectDescriptor(root.imgDesc(), PixelType::Float, 4, 3, 2, 2, "two-channel value");
	auto stashNode = maskLeaf.stashNode();
	expectDescriptor(stashNode.imgDesc(), PixelType::Float, 4, 3, 2, 2, "stash");
	EXPECT_EQ(stashNode.numImages(), 1);
}

// Walks the select tree through its type-erased accessors. Const and non-const accessors return
// the same pointers, the condition is a binary op whose lhs is the mask leaf, and that leaf's
// operand is the leaf array. The leaf's only GL child is the stash wrapping that same operand.
TEST(StructureAccessors, ReturnTheNodesOwnMembers)
{
	auto image = blank(PixelType::Float);
	image->setMask(std::make_shared<IntensityMask>(PixelType::Float, 0.0));
	MaskLeaf<Input> maskLeaf(Input(image.get()), image->mask());
	auto condition = maskLeaf > 0;
	auto value = abs(Input(image.get())) * 2.0;
	auto root = select(condition, value, Scalar<float>(0.0f));
	const auto& constRoot = root;

	EXPECT_EQ(root.lhs(), constRoot.lhs());
	EXPECT_EQ(root.rhs(), constRoot.rhs());
	EXPECT_EQ(root.condition(), constRoot.condition());
	EXPECT_NE(root.lhs(), root.rhs());

	auto* conditionNode = dynamic_cast<const internal::BinaryOpBase*>(&root.condition()->exprInterface());
	ASSERT_TRUE(conditionNode);
	EXPECT_EQ(conditionNode->resultPixelType(), PixelType::UInt8);
	auto* leafGl = conditionNode->lhs();
	auto* innerMask = dynamic_cast<const internal::MaskLeafBase*>(&leafGl->exprInterface());
	ASSERT_TRUE(innerMask) << "greater's lhs is the mask leaf itself";
	EXPECT_TRUE(dynamic_cast<const internal::ArrayGlBase*>(innerMask->operand())) << "its operand is the leaf array";
	EXPECT_EQ(innerMask->mask(), image->mask());
	const auto children = leafGl->children();
	ASSERT_EQ(children.size(), 1u);
	EXPECT_TRUE(dynamic_cast<const internal::StashBase*>(&children[0]->exprInterface())) << "GL child: the stash";
	EXPECT_EQ(dynamic_cast<const internal::StashBase*>(&children[0]->exprInterface())->expr(), innerMask->operand());

	auto* valueNode = dynamic_cast<const internal::BinaryOpBase*>(&root.lhs()->exprInterface());
	ASSERT_TRUE(valueNode);
	// The multiply op parenthesises both operands, so "a" and "b" give "(a)*(b)".
	EXPECT_EQ(valueNode->op()->evalString("a", "b"), "(a)*(b)");

	// A reduction's typed operand and its generic operand are the same object, and leaves and
	// scalars have no children.
	auto reduction = channelSum(pow2(Input(image.get())));
	EXPECT_EQ(static_cast<const GlExprInterface*>(reduction.typedOperand()), reduction.operand());
	EXPECT_EQ(reduction.inputChannelCount(), 1);
	EXPECT_EQ(Input(image.get()).children().size(), 0u);
	EXPECT_EQ(Scalar<int>(1).children().size(), 0u);
}

// The stash keeps one record per OpenMP thread, sized from omp_get_max_threads when the leaf is
// built, so three threads give three records. A copy made under one thread gets one fresh record
// with pixel index -1 instead of the source's records.
TEST(Stash, RecordsPerThreadFreshOnEveryCopy)
{
	const int before = omp_get_max_threads();
	auto image = blank(PixelType::Float, 2);
	auto mask = std::make_shared<IntensityMask>(PixelType::Float, 0.0);
	omp_set_num_threads(3);
	MaskLeaf<Input> leaf(Input(image.get()), mask);
	EXPECT_EQ(leaf.stashNode().entries().size(), 3u);
	omp_set_num_threads(1);
	MaskLeaf<Input> copy(leaf);
	// Restores the caller's thread count before the remaining checks, so later tests run with the
	// original setting.
	omp_set_num_threads(before);
	EXPECT_EQ(copy.stashNode().entries().size(), 1u);
	EXPECT_EQ(copy.stashNode().entries()[0].pixelIndex, -1);
	EXPECT_EQ(copy.mask(), leaf.mask());
	// Three owners of the mask: the local shared_ptr, the leaf and its copy.
	EXPECT_EQ(mask.use_count(), 3);
	// The copy's cached variable must point at the copy's own records; if it kept the source's,
	// reads through the copy would see another leaf's stash.
	auto* variable = dynamic_cast<const internal::VariableGl*>(copy.stashNode().cachedVariable());
	ASSERT_TRUE(variable);
	EXPECT_EQ(variable->stashEntries(), &copy.stashNode().entries()) << "the copy's variable reads the copy's records";
	EXPECT_EQ(copy.stashNode().exprChannels(), 2);
}

// Names the tree's scalars with the prefix "p_" and records the source's GLSL text, so that the
// conversion below can be checked against it.
TEST(Rebinding, LeavesTheSourceUnchangedAndCopiesScalarsWithTheirNames)
{
	auto image = blank(PixelType::Float);
	image->setMask(std::make_shared<IntensityMask>(PixelType::Float, 0.0));
	MaskLeaf<Input> maskLeaf(Input(image.get()), image->mask());
	auto root = select(maskLeaf > 0, abs(Input(image.get())) * 3.0, Scalar<float>(-1.0f));
	internal::tagAndAssignNamesHelper(root, "p_");
	const std::string sourceText = root.evalString(false);
	const long masksBefore = image->mask().use_count();

	auto typed = root.convertToTyped<float>();
	EXPECT_EQ(root.evalString(false), sourceText) << "source names unchanged";
	// Conversion adds exactly one owner of the mask, the typed mask leaf, and leaves the source's
	// text unchanged.
	EXPECT_EQ(image->mask().use_count(), masksBefore + 1) << "the typed mask leaf shares the mask";

	auto* typedValue = dynamic_cast<const internal::BinaryOpBase*>(&typed.lhs()->exprInterface());
	auto* sourceValue = dynamic_cast<const internal::BinaryOpBase*>(&root.lhs()->exprInterface());
	// The 3.0 multiplier is a Scalar<double> in both trees, and the typed copy keeps the source's
	// name "p_scalardouble0", its tag "p_" and its uniform declaration.
	auto* typedScalar = dynamic_cast<const Scalar<double>*>(typedValue->rhs());
	auto* sourceScalar = dynamic_cast<const Scalar<double>*>(sourceValue->rhs());
	ASSERT_TRUE(typedScalar && sourceScalar);
	EXPECT_EQ(typedScalar->name, "p_scalardouble0");
	EXPECT_EQ(typedScalar->name, sourceScalar->name);
	EXPECT_EQ(typedScalar->tag, "p_");
	EXPECT_TRUE(typedScalar->declaresUniform);
	EXPECT_EQ(typedScalar->value, 3.0);

	// The typed array leaf under abs has no name ("uninitialized"), abs reports Double, and the
	// leaf reports strategy 0.
	auto* typedAbs = dynamic_cast<const internal::UnaryOpBase*>(&typedValue->lhs()->exprInterface());
	auto* typedLeaf = dynamic_cast<const internal::ArrayGlBase*>(typedAbs->operand());
	ASSERT_TRUE(typedLeaf);
	EXPECT_EQ(typedLeaf->name(), "uninitialized");
	EXPECT_EQ(typedAbs->resultPixelType(), PixelType::Double);
	EXPECT_EQ(typedAbs->operand()->exprInterface().deviceStrategy(), 0) << "a typed leaf copied into its parent";
}

// A leaf converted on its own points at the host image's memory and keeps strategy 2. An output
// array of float converts to Array<TypedImage<float>, float, 0> whatever type argument is given,
// keeps strategy 2 and points at the output's memory.
TEST(Rebinding, LeavesPointAtTheHostImageAndOutputsKeepTheirStrategy)
{
	auto image = blank(PixelType::Int16);
	auto output = blank(PixelType::Float);
	const Input x(image.get());
	const auto typedLeaf = x.convertToTyped<std::int16_t>();
	EXPECT_EQ(typedLeaf.data, image->mem().data());
	EXPECT_EQ(typedLeaf.deviceStrategy(), 2) << "a leaf rebound on its own keeps its strategy";
	Array<SharedImage, float> out(output.get());
	const auto typedOut = out.convertToTyped<unsigned char>();
	static_assert(std::is_same_v<decltype(typedOut), const Array<TypedImage<float>, float, 0>>);
	EXPECT_EQ(typedOut.deviceStrategy(), 2);
	EXPECT_EQ(typedOut.data, output->mem().data());
}

// An unnamed scalar prints "uninitialized", has an empty tag and appends no uniform declaration.
TEST(GlslSide, ScalarNamingDeclarationsAndBindingNames)
{
	Scalar<float> unnamed(0.5f);
	EXPECT_EQ(unnamed.evalString(false), "uninitialized");
	EXPECT_EQ(unnamed.tag, "");
	EXPECT_FALSE(unnamed.declaresUniform);
	std::string declarations = "x";
	unnamed.getUniformDefinitionList(declarations, {}, "");
	EXPECT_EQ(declarations, "x");

	Scalar<int> a(1), b(2);
	Scalar<float> c(3);
	Scalar<double> d(4);
	internal::NameMap names;
	internal::CounterMap counters;
	// Names are numbered per scalar type from one shared counter map: the two ints get 0 and 1,
	// float and double each start at 0, and the int counter ends at 2.
	for (const GlExprInterface* s : std::initializer_list<const GlExprInterface*>{&a, &b, &c, &d})
		s->tagAndAssignNames(names, counters, "");
	EXPECT_EQ(a.name, "scalarint0");
	EXPECT_EQ(b.name, "scalarint1");
	EXPECT_EQ(c.name, "scalarfloat0");
	EXPECT_EQ(d.name, "scalardouble0");
	EXPECT_EQ(counters[std::type_index(typeid(Scalar<int>))], 2);
	declarations.clear();
	d.getUniformDefinitionList(declarations, {}, "");
	a.getUniformDefinitionList(declarations, {}, "");
	// A Scalar<double> is declared as a GLSL float uniform, and declarations are appended in call
	// order.
	EXPECT_EQ(declarations, "uniform float scalardouble0;\nuniform int scalarint0;\n");

	// A second pass reaching the same value adopts the registered name and declares nothing.
	Scalar<int> again = a;
	EXPECT_EQ(again.name, "scalarint0") << "copies carry the naming state";
	// Registers the copy's value address under a's name, so the next pass replaces the placeholder
	// "x" with "scalarint0" and declares no second uniform.
	names.emplace(internal::TaggingIndex{&again.value, std::nullopt}, &a.name);
	again.name = "x";
	again.tagAndAssignNames(names, counters, "q_");
	EXPECT_EQ(again.name, "scalarint0");
	EXPECT_FALSE(again.declaresUniform);

	// With the prefix "P" the name carries the prefix and the tag records it; evalString(true)
	// prints the name without the prefix and leaves the tag empty.
	Scalar<float> prefixed(1.0f);
	internal::tagAndAssignNamesHelper(prefixed, "P");
	EXPECT_EQ(prefixed.name, "Pscalarfloat0");
	EXPECT_EQ(prefixed.tag, "P");
	EXPECT_EQ(prefixed.evalString(true), "scalarfloat0");
	EXPECT_EQ(prefixed.tag, "");
	// Every occurrence is replaced, not only the first.
	EXPECT_EQ(internal::replaceAllCopy("PxPy", "P", "Q"), "QxQy");
}

// Setters return true only when they change the setting; a fresh leaf already has Nearest and
// ClampToEdge, so setting those returns false.
TEST(GlslSide, SamplerSettingsOfLeaves)
{
	auto image = blank(PixelType::Float);
	Input leaf(image.get());
	EXPECT_FALSE(leaf.setMagFilter(MagFilter::Nearest));
	EXPECT_TRUE(leaf.setMagFilter(MagFilter::Linear));
	EXPECT_FALSE(leaf.setMagFilter(MagFilter::Linear));
	EXPECT_EQ(leaf.magFilter, MagFilter::Linear);
	EXPECT_FALSE(leaf.setWrap(Wrap::ClampToEdge));
	EXPECT_TRUE(leaf.setWrap(Wrap::Repeat));
	EXPECT_EQ(leaf.wrap, Wrap::Repeat);
	auto tree = abs(Input(image.get()));
	// On a tree the setter reaches the leaf and reports its change, and a repeat returns false.
	EXPECT_TRUE(tree.setWrap(Wrap::ClampToBorder)) << "inner nodes pass the setting to their leaves";
	EXPECT_FALSE(tree.setWrap(Wrap::ClampToBorder));
}

// Builds the same select tree twice on the heap. One copy is deleted through ExprInterface, and
// the other is named first and then deleted through GlExprInterface.
TEST(Ownership, DestroyingTreesThroughEitherInterfaceFreesNodesOnceAndKeepsImagesAndMasks)
{
	std::atomic<int> destroyed{0};
	auto image = imageOf<float>(4, 3, 1, 1, {1.0, -2.0, 3.0});
	auto mask = std::make_shared<OddColumnMask>(&destroyed);
	image->setMask(mask);
	using Root = decltype(select(MaskLeaf<Input>(Input(image.get()), mask) > 0, abs(Input(image.get())), Scalar<float>(0)));
	auto build = [&] { return new Root(select(MaskLeaf<Input>(Input(image.get()), mask) > 0, abs(Input(image.get())), Scalar<float>(0))); };
	ExprInterface* viaTree = build();
	GlExprInterface* viaGl = build();
	internal::tagAndAssignNamesHelper(*viaGl, "");
	// Four owners of the mask: the local pointer, the image and one mask leaf in each tree. After
	// both deletes only the local pointer and the image remain, and the image's samples are
	// untouched.
	EXPECT_EQ(mask.use_count(), 4);
	delete viaTree;
	delete viaGl;
	EXPECT_EQ(mask.use_count(), 2);
	EXPECT_EQ(static_cast<const float*>(image->mem().data())[1], -2.0f);

	// The mask lives until its last holder goes.
	{
		// Drops the test's pointer and the image's mask so that leaves are the only owners.
		// Copying the leaf and destroying a copy must not destroy the mask; it goes once, when the
		// last holder leaves scope.
		MaskLeaf<Input> holder(Input(image.get()), mask);
		mask.reset();
		image->setMask(nullptr);
		EXPECT_EQ(destroyed.load(), 0);
		MaskLeaf<Input> copy(holder);
		{
			MaskLeaf<Input> dropped(copy);
		}
		EXPECT_EQ(destroyed.load(), 0);
	}
	EXPECT_EQ(destroyed.load(), 1);
}
