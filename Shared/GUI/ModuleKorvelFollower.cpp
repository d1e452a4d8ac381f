// What only the Follower's module view does: the group box that links, the link button and the
// reactions to the link's state.
#include "GUI/ModuleKorvel.h"

namespace
{
const juce::Identifier lastNameProperty { "LastKorvelName" };
}

// The link's own course selects in the box without a change notification: one still queued when
// the user cancels would link again to the group just given up. The button shows what a
// notification would have made it show (the link it would ask for is the one there already).
template <int Variant>
void ModuleKorvel<Variant>::showGroup (int g)
{
    if (g >= 1)
    {
        groupBox.setSelectedId (g, juce::dontSendNotification);
        linkButton.toggled = true;
        linkButton.repaint();
        return;
    }
    // The box goes on naming the group it followed, so that a user sees what was lost.
    const auto shown = groupBox.getText();
    if (shown.isNotEmpty())
    {
        auto state = processor->getParameterManager().getValueTreeState().state;
        state.setProperty (lastNameProperty, shown + " (Unlinked)", nullptr);
        groupBox.setTextWhenNothingSelected (state[lastNameProperty].toString());
    }
    groupBox.setSelectedId (0, juce::dontSendNotification);
    linkButton.toggled = false;
    linkButton.repaint();
}

template <int Variant>
void ModuleKorvel<Variant>::groupSelected()
{
    const int id = groupBox.getSelectedId();
    if (id < 1)
    {
        linkButton.toggled = false;
    }
    else
    {
        // The client ignores the group it is linked or linking to already.
        link->getClient().link (id, -1);
        linkButton.toggled = true;
    }
    linkButton.repaint();
}

template <int Variant>
void ModuleKorvel<Variant>::linkClicked()
{
    // The button's own click flipped its flag: it shows what the link becomes.
    if (isLinked())
    {
        link->getClient().disconnect (false);
        linkButton.toggled = false;
    }
    else if (link->getLastConnectedGroup() > 0)
    {
        link->getClient().link (link->getLastConnectedGroup(), -1);
        linkButton.toggled = true;
    }
    else
    {
        linkButton.toggled = false;
    }
    linkButton.repaint();
}

template <int Variant>
void ModuleKorvel<Variant>::linkStateChanged (bool)
{
    layoutSlots();
    repaint();
}

template void ModuleKorvel<2>::showGroup (int);
template void ModuleKorvel<2>::groupSelected();
template void ModuleKorvel<2>::linkClicked();
template void ModuleKorvel<2>::linkStateChanged (bool);
