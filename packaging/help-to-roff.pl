#!/usr/bin/perl
# Turns one updater-cli command's --help text (standard input) into roff for
# its section of the man page: usage lines, paragraphs, numbered steps, and
# lists of options or exit statuses, all filled, so that the page fits the
# width man renders it at.
use strict;
use warnings;

# roff: a backslash is written \e and a minus sign \-.
sub esc {
    my $t = shift;
    $t =~ s/\\/\\e/g;
    $t =~ s/-/\\-/g;
    return $t;
}

# A line of running text must not begin with . or '.
sub text_line {
    my $t = esc(shift);
    $t =~ s/^([.'])/\\&$1/;
    return $t;
}

# The name of a list item: an option ("-p, --port PORT") in bold with its
# argument in italics; anything else ("0", "ID") in bold.
sub tag {
    my $t = shift;
    return "\\fB" . esc($t) . "\\fR" unless $t =~ /^-/;
    return join " ", map { /^-/ ? "\\fB" . esc($_) . "\\fR" : "\\fI" . esc($_) . "\\fR" } split / /, $t;
}

my ($usage, $item, $para) = (0, 0, 0);
while (my $line = <STDIN>) {
    chomp $line;
    $line =~ s/\s+$//;
    if ($line eq "") {
        ($usage, $item, $para) = (0, 0, 0);
    } elsif ($line =~ /^Usage: (\S+ \S+)(.*)$/ or ($usage and $line =~ /^ +(\S+ \S+)(.*)$/)) {
        # A synopsis line: the command in bold, the rest wrapped under it.
        print ".PP\n.in +4n\n.ti -4n\n\\fB", esc($1), "\\fR", esc($2), "\n.in -4n\n";
        $usage = 1;
    } elsif (!$para and !$item and $line =~ /^(\S[^:]*):$/) {
        # "Options:" or "Exit status (...):", a heading over a list.
        print ".PP\n\\fB", esc($1), ":\\fR\n";
        ($item, $para) = (0, 0);
    } elsif ($line =~ /^ {2}(\d+)\. (.*)$/) {
        print ".IP $1. 4\n", text_line($2), "\n";
        ($item, $para) = (1, 0);
    } elsif ($line =~ /^ {2,6}(-[^ ,]+(?:, -[^ ,]+)*(?: [A-Z][A-Z0-9_]*| all)?) +(\S.*)$/
             or ($line =~ /^ {2,6}(\S.*?) {2,}(\S.*)$/ and length($line) - length($2) <= 30)) {
        # An item: an option with its argument, or a name, then its description.
        print ".TP\n", tag($1), "\n", text_line($2), "\n";
        ($item, $para) = (1, 0);
    } elsif ($line =~ /^ +(\S.*)$/ and ($item or $usage)) {
        # The item or usage line goes on.
        print text_line($1), "\n";
    } else {
        # Running text; after a list it is a new paragraph.
        if (!$para) {
            print ".PP\n";
            ($item, $para) = (0, 1);
        }
        my $t = $line;
        $t =~ s/^ +//;
        if ($t =~ /^(Exit status[^:]*):\s*(.*)$/) {
            print "\\fB", esc($1), ":\\fR\n";
            $t = $2;
        }
        print text_line($t), "\n" if $t ne "";
    }
}
