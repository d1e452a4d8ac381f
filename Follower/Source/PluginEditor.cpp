/*
 * Shows the Follower's editor and keeps it in step with the link. The processor's client reports
 * each stage of the link to the editor, which moves the module view to the group and shows or
 * hides a waiting panel. The constructor reads the processor's group state once, so an editor
 * opened mid-link starts in the right place. The inner component stacks three children that fill
 * the same area: the module view at the bottom, the header artwork over it, and the dialogs on
 * top.
 */
#include "PluginEditor.h"

#include "PluginProcessor.h"
#include "Platform/Invariant.h"
#include "Platform/MessageThread.h"

namespace Follower
{
// The module view is handed the dialogs by reference. This works because the header declares the
// dialogs member before the module view, so the dialogs are built first.
KorvelAudioProcessorEditorFollowerComponent::KorvelAudioProcessorEditorFollowerComponent (KorvelAudioProcessor& p)
    : processor (p),
      moduleView (p, p.getLink(), p.getModuleManager(), p.getPreferences(), dialogs)
{
    // Each child added goes on top of the ones before it, so the dialogs must be added last to
    // cover the header and the view.
    addAndMakeVisible (moduleView);
    addAndMakeVisible (header);
    addAndMakeVisible (dialogs);
    setSize (ScaledEditorFrame::baseWidth, ScaledEditorFrame::baseHeight);
}

KorvelAudioProcessorEditorFollowerComponent::~KorvelAudioProcessorEditorFollowerComponent() = default;

void KorvelAudioProcessorEditorFollowerComponent::resized()
{
    dialogs.setBounds (getLocalBounds());
    moduleView.setBounds (getLocalBounds());
    // Only a strip of HeaderArt::height at the top gets the header. The view and dialogs fill the
    // whole area.
    header.setBounds (getLocalBounds().withHeight (HeaderArt::height));
}

//==============================================================================
KorvelAudioProcessorEditor::KorvelAudioProcessorEditor (KorvelAudioProcessor& p)
    : ScaledEditorFrame (p, p.getParameterManager().getValueTreeState()), processor (p), content (p)
{
    addAndMakeVisible (content);
    // This registration is undone in the destructor, so the client never calls a destroyed editor.
    processor.getClient().addListener (this);

    // A link in progress or made before the editor opened.
    KORVEL_INVARIANT (MessageThread::isCurrent());
    // A group requested but not yet connected means a link is being made: show the group and wait.
    // A connected group, whatever was requested, shows that group with no panel. With neither, the
    // view is left as built.
    if (processor.getConnectedGroup() == Net::Broadcast::noGroup && processor.getRequestedGroup() != Net::Broadcast::noGroup)
    {
        content.moduleView.showGroup (processor.getRequestedGroup());
        showWaitingPanel (processor.getRequestedGroup());
    }
    else if (processor.getConnectedGroup() != Net::Broadcast::noGroup)
    {
        content.moduleView.showGroup (processor.getConnectedGroup());
        hideTextDialog();
    }

    // Scaling starts only once the content holds its first state.
    startScaling (content);
}

KorvelAudioProcessorEditor::~KorvelAudioProcessorEditor()
{
    processor.getClient().removeListener (this);
}

//==============================================================================
void KorvelAudioProcessorEditor::showWaitingPanel (int group)
{
    // For group 3 this reads "Waiting for korvel 3...". Cancel asks the client to give up; the
    // client's later callback then updates the view.
    content.dialogs.showMessage ("Waiting for korvel " + juce::String (group) + "...", "Cancel",
                                 [this] { processor.getClient().cancel(); });
    content.dialogs.getTextDialog().repaint();
}

void KorvelAudioProcessorEditor::hideTextDialog()
{
    // Dropping the callback releases the lambda that captures this before the panel goes.
    content.dialogs.getTextDialog().onButton = nullptr;
    content.dialogs.hideMessage();
}

void KorvelAudioProcessorEditor::linking (int group)
{
    KORVEL_INVARIANT (MessageThread::isCurrent());
    content.moduleView.showGroup (group);
    showWaitingPanel (group);
}

void KorvelAudioProcessorEditor::linked (int group)
{
    KORVEL_INVARIANT (MessageThread::isCurrent());
    content.moduleView.showGroup (group);
    hideTextDialog();
}

void KorvelAudioProcessorEditor::unlinked (bool manual, bool relinking)
{
    KORVEL_INVARIANT (MessageThread::isCurrent());
    // A lost link changes nothing here: the link is made again and its "linking" shows.
    if (! manual)
        return;
    // A manual unlink that will not relink returns the view to group 0. A relink keeps the current
    // group until its "linking" arrives.
    if (! relinking)
        content.moduleView.showGroup (0);
    hideTextDialog();
}

void KorvelAudioProcessorEditor::linkFailed()
{
    KORVEL_INVARIANT (MessageThread::isCurrent());
    // A failed link leaves no group to show, so the view returns to group 0.
    content.moduleView.showGroup (0);
    hideTextDialog();
}
} // namespace Follower
