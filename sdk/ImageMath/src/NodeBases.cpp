/*
 * Gives the expression nodes their GLSL side. Each Gl face reaches its own tree node through
 * exprInterface and a dynamic_cast, and lists that node's operands as children. A program is built
 * by passes over the tree in a fixed order: naming, then uniform definitions, variable definitions
 * and the value text, and at dispatch the binding of arguments. NodeGl's default passes recurse
 * into the children in order. Image, mask and stash leaves record their names during the naming
 * pass, and the later passes read those names back, so every later pass depends on a naming pass
 * having run first.
 */
#include <velquari/ImageMath/NodeBases.h>

#include "Glsl.h"

#include <velquari/GL/ContextManager.h>
#include <velquari/GL/Functions.h>
#include <velquari/GL/Image.h>
#include <velquari/GL/Program.h>
#include <velquari/GL/TextureRepresentation.h>
#include <velquari/Lib/Mask.h>
#include <velquari/Lib/SharedImage.h>

#include <fmt/format.h>

#include <algorithm>
#include <typeindex>

namespace Velquari::ImageMath::internal
{
	using glsl::registerOrAdopt;

	namespace
	{
		template <class Node>
		const Node& node(const GlExprInterface& gl)
		{
			// A reference dynamic_cast throws std::bad_cast when the tree side is not a Node,
			// rather than returning null.
			return dynamic_cast<const Node&>(gl.exprInterface());
		}

		template <class Node>
		Node& node(GlExprInterface& gl)
		{
			// The tree side belongs to the same (non-const) object as `gl`.
			return const_cast<Node&>(dynamic_cast<const Node&>(gl.exprInterface()));
		}

		// Wrapping every subexpression in vec4 lets operators take a four-component operand
		// whatever the child's text yields.
		std::string vec4(const std::string& text) { return "vec4(" + text + ")"; }
	}

	ImageDescriptor UnaryOpBase::imgDesc() const
	{
		// The operand's extents and channels are kept; only the pixel type is this node's own.
		ImageDescriptor d = operand()->exprInterface().imgDesc();
		d.pixelType = m_pixelType;
		return d;
	}

	ImageDescriptor BinaryOpBase::imgDesc() const
	{
		const ExprInterface& l = lhs()->exprInterface();
		const ExprInterface& r = rhs()->exprInterface();
		const bool lhsImage = l.numImages() > 0;
		const bool rhsImage = r.numImages() > 0;
		// The lhs descriptor is used unless only the rhs holds images, so scalar + image takes the
		// image's shape.
		ImageDescriptor d = (lhsImage || !rhsImage) ? l.imgDesc() : r.imgDesc();
		if (lhsImage && rhsImage)
			d.channels = std::max(d.channels, r.imgDesc().channels);
		d.pixelType = m_pixelType;
		return d;
	}

	ImageDescriptor ChannelSwizzleViewBase::imgDesc() const
	{
		ImageDescriptor d = operand()->exprInterface().imgDesc();
		// One channel per index, e.g. indices {2, 0} give 2 channels.
		d.channels = int(m_channelIndices.size());
		return d;
	}

	void NodeGl::tagAndAssignNames(NameMap& names, CounterMap& counters, const std::string& prefix) const
	{
		// Children are named in order, depth first, so numbers follow this order in every pass.
		for (const GlExprInterface* child : children())
			child->tagAndAssignNames(names, counters, prefix);
	}

	void NodeGl::getUniformDefinitionList(std::string& out, const std::vector<int>& indices,
	                                      const std::string& prefix) const
	{
		for (const GlExprInterface* child : children())
			child->getUniformDefinitionList(out, indices, prefix);
	}

	void NodeGl::getVariableDefinitionList(std::string& out, const std::vector<int>& indices,
	                                       const std::string& prefix) const
	{
		for (const GlExprInterface* child : children())
			child->getVariableDefinitionList(out, indices, prefix);
	}

	int NodeGl::setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const
	{
		int bound = 0;
		for (const GlExprInterface* child : children())
			bound += child->setArguments(program, indices, prefix);
		// The total number of arguments bound in the subtree.
		return bound;
	}

	std::string UnaryOpGl::evalString(bool retag) const
	{
		const auto& n = node<UnaryOpBase>(*this);
		return vec4(n.op()->evalString(vec4(n.operand()->evalString(retag))));
	}
	std::vector<const GlExprInterface*> UnaryOpGl::children() const { return {node<UnaryOpBase>(*this).operand()}; }
	std::vector<GlExprInterface*> UnaryOpGl::children() { return {node<UnaryOpBase>(*this).operand()}; }

	std::string BinaryOpGl::evalString(bool retag) const
	{
		const auto& n = node<BinaryOpBase>(*this);
		return vec4(n.op()->evalString(vec4(n.lhs()->evalString(retag)), vec4(n.rhs()->evalString(retag))));
	}
	std::vector<const GlExprInterface*> BinaryOpGl::children() const
	{
		const auto& n = node<BinaryOpBase>(*this);
		return {n.lhs(), n.rhs()};
	}
	std::vector<GlExprInterface*> BinaryOpGl::children()
	{
		auto& n = node<BinaryOpBase>(*this);
		return {n.lhs(), n.rhs()};
	}

	std::string SelectGl::evalString(bool retag) const
	{
		const auto& n = node<SelectBase>(*this);
		// Only the condition's x component decides, for all four channels; the texts of both
		// branches are always emitted.
		return "(" + vec4(n.condition()->evalString(retag)) + ".x != 0.0 ? " + vec4(n.lhs()->evalString(retag)) +
		       " : " + vec4(n.rhs()->evalString(retag)) + ")";
	}
	std::vector<const GlExprInterface*> SelectGl::children() const
	{
		const auto& n = node<SelectBase>(*this);
		return {n.condition(), n.lhs(), n.rhs()};
	}
	std::vector<GlExprInterface*> SelectGl::children()
	{
		auto& n = node<SelectBase>(*this);
		return {n.condition(), n.lhs(), n.rhs()};
	}

	std::string ChannelReductionGl::evalString(bool retag) const
	{
		const auto& n = node<ChannelReductionBase>(*this);
		std::string weights;
		for (int k = 0; k < 4; ++k)
			weights += std::string(k ? ", " : "") + (k < n.inputChannelCount() ? "1.0" : "0.0");
		return vec4("dot(" + vec4(n.operand()->evalString(retag)) + ", vec4(" + weights + "))");
	}
	std::vector<const GlExprInterface*> ChannelReductionGl::children() const
	{
		return {node<ChannelReductionBase>(*this).operand()};
	}
	std::vector<GlExprInterface*> ChannelReductionGl::children() { return {node<ChannelReductionBase>(*this).operand()}; }

	std::string DeviceStrategyWrapperGl::evalString(bool retag) const
	{
		// The wrapper only affects the device choice; its text is the operand's own.
		return node<UnaryWrapperBase>(*this).operand()->evalString(retag);
	}
	std::vector<const GlExprInterface*> DeviceStrategyWrapperGl::children() const
	{
		return {node<UnaryWrapperBase>(*this).operand()};
	}
	std::vector<GlExprInterface*> DeviceStrategyWrapperGl::children() { return {node<UnaryWrapperBase>(*this).operand()}; }

	std::string ChannelSwizzleViewGl::evalString(bool retag) const
	{
		const auto& n = node<ChannelSwizzleViewBase>(*this);
		std::string swizzle;
		for (std::size_t index : n.channelIndices())
			swizzle += "xyzw"[std::min<std::size_t>(index, 3)];
		if (swizzle.empty())
			return "vec4(0.0)";
		const std::string picked = "(" + vec4(n.operand()->evalString(retag)) + ")." + swizzle.substr(0, 4);
		static const char* const padding[] = {"", ", 0.0, 0.0, 0.0", ", 0.0, 0.0", ", 0.0", ""};
		// A single index broadcasts the picked scalar to all four components; otherwise the text
		// is padded to four, and substr caps it at four letters, for which the padding is empty.
		return swizzle.size() == 1 ? vec4(picked) : vec4(picked + padding[std::min<std::size_t>(swizzle.size(), 4)]);
	}
	std::vector<const GlExprInterface*> ChannelSwizzleViewGl::children() const
	{
		return {node<ChannelSwizzleViewBase>(*this).operand()};
	}
	std::vector<GlExprInterface*> ChannelSwizzleViewGl::children()
	{
		return {node<ChannelSwizzleViewBase>(*this).operand()};
	}

	// The name is the one a StashGl gives during its naming pass.
	std::string VariableGl::evalString(bool) const { return m_name; }

	void substituteStashVariables(GlExprInterface* variable, std::vector<StashEntry<double>>& entries)
	{
		// Entries reach only VariableGl nodes; any other node is left untouched.
		if (auto* v = dynamic_cast<VariableGl*>(variable))
			v->setStashEntries(&entries);
	}

	std::string StashGl::evalString(bool retag) const
	{
		// This yields the stash variable's name, so the stashed expression is computed once, in
		// the variable definitions.
		return node<StashBase>(*this).cachedVariable()->evalString(retag);
	}

	void StashGl::tagAndAssignNames(NameMap& names, CounterMap& counters, const std::string& prefix) const
	{
		// Children are numbered first, so a nested stash gets its number before the one that
		// encloses it.
		NodeGl::tagAndAssignNames(names, counters, prefix);
		// There is no adoption here: every stash node gets its own number and variable, even when
		// stashes look alike.
		m_variableName = prefix + "stash" + std::to_string(counters[typeid(StashGl)]++);
		if (const auto* variable = dynamic_cast<const VariableGl*>(node<StashBase>(*this).cachedVariable()))
			variable->setName(m_variableName);
	}

	void StashGl::getVariableDefinitionList(std::string& out, const std::vector<int>& indices,
	                                        const std::string& prefix) const
	{
		// Child definitions come first, so an inner stash's variable is declared before the outer
		// expression that reads it.
		NodeGl::getVariableDefinitionList(out, indices, prefix);
		out += "\tvec4 " + m_variableName + " = " + vec4(node<StashBase>(*this).expr()->evalString(false)) + ";\n";
	}

	std::vector<const GlExprInterface*> StashGl::children() const { return {node<StashBase>(*this).expr()}; }
	std::vector<GlExprInterface*> StashGl::children() { return {node<StashBase>(*this).expr()}; }

	std::string MaskLeafGl::evalString(bool retag) const
	{
		const std::vector<const GlExprInterface*> stash = children();
		// With no child the mask function still gets a vec4 of zeros for the values.
		const std::string values = stash.empty() ? "vec4(0.0)" : vec4(stash.front()->evalString(retag));
		return vec4(m_functionName + "(pos, " + values + ")");
	}

	void MaskLeafGl::tagAndAssignNames(NameMap& names, CounterMap& counters, const std::string& prefix) const
	{
		NodeGl::tagAndAssignNames(names, counters, prefix);
		const std::type_index type(typeid(MaskLeafGl));
		// The key is the mask object, so leaves sharing one mask call one function, and only the
		// first leaf of the pass defines it.
		m_definesFunction = registerOrAdopt(names, counters, {node<MaskLeafBase>(*this).mask().get(), type}, type, prefix,
		                                    "mask", m_functionName);
	}

	void MaskLeafGl::getUniformDefinitionList(std::string& out, const std::vector<int>& indices,
	                                          const std::string& prefix) const
	{
		NodeGl::getUniformDefinitionList(out, indices, prefix);
		const std::shared_ptr<Mask>& mask = node<MaskLeafBase>(*this).mask();
		// Nothing is emitted unless this leaf registered the name and the mask has a GL form.
		if (m_definesFunction && mask && mask->glMask())
			out += mask->glMask()->glslFunction(m_functionName);
	}

	std::string ArrayGlBase::loadText(const std::string& position) const
	{
		const SharedImage* image = glImage();
		// Without a GL image the text is the bare name.
		if (!image)
			return m_name;
		const ImageDescriptor d = image->descriptor();
		// A 2-D image is read at pos.xy, a 3-D image at the full position.
		const std::string coordinates = d.slices > 1 ? position : "(" + position + ").xy";
		const std::string value = "vec4(imageLoad(" + m_name + ", " + coordinates + "))";
		if (glRawValues() || !d.hasShiftOrScale())
			return value;
		// This undoes the (value + shift) * scale mapping of stored samples: with shift 0.5 and
		// scale 2, a stored 3 reads as 3 / 2 - 0.5 = 1.
		return "(" + value + " / " + glsl::floatLiteral(float(d.scale)) + " - " + glsl::floatLiteral(float(d.shift)) + ")";
	}

	// Each invocation reads the sample at its own pixel position.
	std::string ArrayGlBase::evalString(bool) const { return loadText("pos"); }

	void ArrayGlBase::tagAndAssignNames(NameMap& names, CounterMap& counters, const std::string& prefix) const
	{
		const SharedImage* image = glImage();
		if (!image)
			return;
		const std::type_index type(typeid(ArrayGlBase));
		// The key is the image itself, so leaves reading one image share one uniform, and only the
		// first sets the flag that declares and binds it.
		m_namingFlag = registerOrAdopt(names, counters, {image, type}, type, prefix, "image", m_name);
	}

	void ArrayGlBase::getUniformDefinitionList(std::string& out, const std::vector<int>&, const std::string&) const
	{
		const SharedImage* image = glImage();
		// Only the leaf that registered the name declares the uniform, so a shared image is
		// declared once.
		if (!m_namingFlag || !image)
			return;
		const ImageDescriptor d = image->descriptor();
		out += "layout(" + glsl::imageFormat(d.pixelType, d.channels) + ") readonly uniform " + glsl::imageType(d) + " " +
		       m_name + ";\n";
	}

	int ArrayGlBase::setArguments(GL::Program& program, const std::vector<int>&, const std::string&) const
	{
		const SharedImage* image = glImage();
		// The compiler drops the uniform of an image that nothing reads (e.g. one whose values only a
		// mask that looks at positions is shown): there is nothing to bind.
		if (!m_namingFlag || !image || !program.isUniformActive(m_name))
			return 0;
		// A texture copy of the same samples leaves the image's value unchanged.
		const auto texture = GL::uploadGl(const_cast<SharedImage&>(*image));
		// The image is bound read-only under the uniform's name, matching the readonly
		// declaration.
		program.bindImage(m_name, *texture->image(), GL::Access::ReadOnly);
		return 1;
	}

	std::string ArrayGlBase::glUnreadableReason() const
	{
		const SharedImage* image = glImage();
		if (!image)
			return "a leaf reads a typed host image";
		const ImageDescriptor d = image->descriptor();
		if (glsl::imageFormat(d.pixelType, d.channels).empty())
			return fmt::format("no image-unit format holds pixel type {} with {} channels", d.pixelType, d.channels);
		if (GL::ContextManager::hasCurrent() && !GL::Image::withinLimits(d))
			return fmt::format("an input image ({} x {} x {}) exceeds the GL texture limits", d.width, d.height, d.slices);
		// Empty means the image can be read; the first non-empty reason found in the tree declines
		// GL evaluation.
		return {};
	}
}
